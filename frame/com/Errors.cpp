/*
 * Translates failures in both directions through kErrorRows: a HostError leaving the module
 * becomes an HRESULT with error info, and the HRESULT of a failed automation call becomes a
 * HostError. The two directions are not exact inverses: DISP_E_UNKNOWNNAME comes in as
 * MemberMissing and goes out as DISP_E_MEMBERNOTFOUND, the result in that kind's first row.
 */
#include "frame/com/Errors.h"

#include <cstdio>
#include <string>

namespace qz::com {

namespace {

const ErrorRow& RowOf(ErrorKind kind) {
  for (const ErrorRow& row : kErrorRows) {
    if (row.kind == kind) return row;
  }
  // A kind without a row gets the last one, so HostRaised has to stay at the end of the table.
  return kErrorRows.back();
}

}  // namespace

HRESULT ResultOf(ErrorKind kind) {
  return RowOf(kind).result;
}

std::string_view TextOf(ErrorKind kind) {
  return RowOf(kind).text;
}

HostError ErrorOf(ErrorKind kind) {
  return HostError(kind, std::string(TextOf(kind)));
}

HostError ErrorOf(HRESULT hr, const EXCEPINFO* info) {
  for (const ErrorRow& row : kErrorRows) {
    // Skipping HostRaised lets E_FAIL reach the text built below, which gives "host error
    // 0x80004005" when there is no description.
    if (row.kind != ErrorKind::HostRaised && row.result == hr) {
      return ErrorOf(row.kind);
    }
  }
  std::string text(TextOf(ErrorKind::HostRaised));
  if (hr == DISP_E_EXCEPTION && info != nullptr && info->bstrDescription != nullptr) {
    text = Utf8(info->bstrDescription);
  } else {
    char code[32];
    std::snprintf(code, sizeof code, " 0x%08lX", static_cast<unsigned long>(hr));
    text += code;
  }
  return HostError(ErrorKind::HostRaised, text);
}

HRESULT ReportToCaller(const HostError& e, std::string_view source, EXCEPINFO* info) {
  const HRESULT hr = ResultOf(e);
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    const std::wstring src = Wide(source);
    const std::wstring desc = Wide(e.what());
    create->SetSource(const_cast<LPOLESTR>(src.c_str()));
    create->SetDescription(const_cast<LPOLESTR>(desc.c_str()));
    IErrorInfo* error = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&error)))) {
      SetErrorInfo(0, error);
      // SetErrorInfo keeps its own reference, so the local one is given back.
      error->Release();
    }
    create->Release();
  }
  if (info == nullptr) return hr;
  *info = EXCEPINFO{};
  info->bstrSource = MakeBstr(source);
  info->bstrDescription = MakeBstr(e.what());
  info->scode = hr;
  return DISP_E_EXCEPTION;
}

}  // namespace qz::com
