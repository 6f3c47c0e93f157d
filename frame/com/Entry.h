// What the COM shell needs from each component DLL, and what it gives back.
// Each DLL's entry (<component>/com/Entry.cpp) defines kThisDll with
// ComponentOfDll, which checks at compile time that the component's
// interface fits the device object's vtable. Windows only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "frame/DevObj.h"
#include "frame/SetupPage.h"
#include "frame/com/Slots.h"
#include "frame/com/Text.h"

namespace qz::com {

// The device object's vtable after IDispatch's seven methods, in the order
// of frame/com/Slots.h: at most kMaxSlots slots, each taking at most
// kMaxWords machine words after `this`.
inline constexpr std::size_t kMaxSlots = 32;
inline constexpr std::size_t kMaxWords = 6;

// Machine words a member's slots take after `this`: its parameters and the
// result pointer (a put takes the one value).
constexpr std::size_t WordsOf(const MemberEntry& m) {
  return (m.kind == MemberKind::Method ? m.params.size() : 0) + 1;
}

constexpr std::size_t MostWords(const ComponentIdentity& c) {
  std::size_t most = 0;
  for (const MemberEntry& m : c.members) most = std::max(most, WordsOf(m));
  return most;
}

struct DllComponent {
  const ComponentIdentity& identity;
  std::shared_ptr<DevObj> (*create)();  // a new device object; may raise
};

template <const ComponentIdentity& C>
consteval DllComponent ComponentOfDll(std::shared_ptr<DevObj> (*create)()) {
  static_assert(SlotCount(C) <= kMaxSlots, "the interface has more slots than the vtable offers");
  static_assert(MostWords(C) <= kMaxWords, "a member takes more arguments than a slot offers");
  return {C, create};
}

// Defined once by each DLL's entry.
extern const DllComponent kThisDll;

// The path of the DLL's file.
std::wstring ThisModulePath();

// GetDevHelp's viewer: the platform's, on the DLL's folder.
HelpViewer& PlatformHelpViewer();

// Creates the setup page component by its class identifier.
std::shared_ptr<SetupPageFactory> MakeSetupPageFactory();

// A new device object as the interface `riid` asks for (AddRef'd).
HRESULT CreateDevObjDispatch(REFIID riid, void** ppv);

}  // namespace qz::com
