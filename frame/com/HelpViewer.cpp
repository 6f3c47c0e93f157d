// GetDevHelp's help viewer: the platform's, on a path in the ANSI code page.
// Windows only.
#include "frame/com/Entry.h"

namespace qz::com {

namespace {

class WinHelpViewer final : public HelpViewer {
 public:
  [[nodiscard]] std::string libraryFolder() const override {
    std::wstring path = ThisModulePath();
    const auto slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos) path.resize(slash);
    return Utf8(path.data(), path.size());
  }
  void open(const std::string& path) override {
    const std::wstring wide = Wide(path);
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, ansi.data(), n, nullptr, nullptr);
    WinHelpA(nullptr, ansi.c_str(), HELP_CONTEXT, 0);
  }
};

WinHelpViewer g_viewer;

}  // namespace

HelpViewer& PlatformHelpViewer() {
  return g_viewer;
}

}  // namespace qz::com
