// The slot order of a component's dual interface `_DevObj`: after IDispatch's
// seven methods, one slot per member in table order, a read/write property
// taking two (its get, then its put). The device object builds its vtable
// from it, and the type library generator describes the same functions at
// the same offsets. Plain data over the member table: no platform header.
#pragma once

#include <cstddef>
#include <vector>

#include "frame/DevObj.h"

namespace qz::com {

// Slots of IUnknown and IDispatch before the interface's own.
inline constexpr std::size_t kDispatchSlots = 7;

// What a slot does with its member.
enum class SlotUse { Method, Get, Put };

// One slot of the interface after IDispatch's seven.
struct Slot {
  const MemberEntry* member;
  SlotUse use;
};

// The interface's own slots in vtable order.
constexpr std::vector<Slot> SlotsOf(const ComponentIdentity& c) {
  std::vector<Slot> slots;
  for (const MemberEntry& m : c.members) {
    switch (m.kind) {
      case MemberKind::Method:
        slots.push_back({&m, SlotUse::Method});
        break;
      case MemberKind::PropertyGet:
        slots.push_back({&m, SlotUse::Get});
        break;
      case MemberKind::PropertyGetPut:
        slots.push_back({&m, SlotUse::Get});
        slots.push_back({&m, SlotUse::Put});
        break;
    }
  }
  return slots;
}

constexpr std::size_t SlotCount(const ComponentIdentity& c) {
  return SlotsOf(c).size();
}

}  // namespace qz::com
