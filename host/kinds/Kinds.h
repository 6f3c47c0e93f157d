// The device kinds the bench host and the gateway drive, one row each: how
// plant files and the command line name it, its label, the line its driver
// calls, the instrument the simulator plays for it, the bus addresses it
// occupies and which of them its commands may reach, and how its device
// object is made. Every program asks this table; a fourth kind is one row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/DevObj.h"
#include "sim/Instrument.h"
#include "sim/SimHost.h"

namespace qz::kinds {

enum class DeviceKind : std::uint8_t { Qz34m, Qz46, QzTools };

// What a channel's value is, for the plant's tools: its unit and class.
enum class Quantity : std::uint8_t {
  Plain,        // a code, a count or a setting without a unit
  Temperature,  // in the instrument's temperature unit (the device's, °C by default)
  Percent,      // an output or its limits, in percent
  Alarm,        // an on/off alarm flag
  Status,       // the communication status channel (set after a failed cycle)
};

// A channel of a kind's map: the loop it belongs to (0: the instrument's
// as a whole, or the status), what its value is, and the first operand of
// the WRITE that sets it (a QZ34M's selector, a QZ46's parameter code).
// That operand is empty for what the plant's tools may not write: measured
// values, flags, the status, and the settings that decide how the line
// reaches the instrument (its baud rate and bus address), whose change
// would cut the instrument off from the gateway that wrote it.
struct ChannelMeaning {
  int loop = 0;
  Quantity quantity = Quantity::Plain;
  std::string writeOperand{};
};

struct Kind {
  DeviceKind kind;
  // As plant files, `--device` and the window write it; empty for a kind no
  // plant polls (the setup tool).
  std::string_view plantName;
  std::string_view label;  // in headers, summaries and the plant's check
  std::string_view model;  // the maker's model name, as discovery shows it
  // The simulated line its driver calls (ComOutInDat or ComOutInDatModem).
  sim::Line line;
  // The instrument the simulator plays for it; none for the setup tool.
  std::optional<sim::Model> simModel;
  // Whether it answers one bus address per loop (from its address on),
  // rather than at its address alone.
  bool addressPerLoop;
  // Whether its commands may name another of its loops' addresses: the
  // address a command with `selector` goes to on a device at `address`.
  std::int64_t (*commandAddress)(std::int32_t address, std::string_view selector);
  // Whether it is set up with an address and the settings below (the setup
  // tool is not), and the members that take its loops and its telephone
  // number, where it has them.
  bool addressed;
  std::string_view loopsMember;
  std::string_view phoneMember;
  // The most loops one device of it has.
  int maxLoops;
  // What it calls the two setup parameters a scan reads: the sensor input
  // type and its bus address (empty where it has none).
  std::string_view inputSpecParam;
  std::string_view addressParam;
  // Its own device object, without COM: what the DLL would create.
  std::shared_ptr<DevObj> (*make)();
  // What channel `index` of its map is on a device polling `loops` loops
  // (the setup tool has no map).
  ChannelMeaning (*meaning)(std::size_t index, int loops);
};

// The row of `kind`.
[[nodiscard]] const Kind& KindOf(DeviceKind kind);
// The kinds a plant polls, in the order their names are listed.
[[nodiscard]] std::span<const Kind> PlantKinds();
// The plant kind called `name` (as written, any case), if there is one.
[[nodiscard]] const Kind* FindPlantKind(std::string_view name);
// Their plant names, for option checks and messages.
[[nodiscard]] std::vector<std::string> PlantKindNames();

// Whether channel `index` of a device of `kind` polling `loops` loops
// carries anything: the channels of the loops it does not poll carry
// nothing (the driver names them "未使用").
[[nodiscard]] bool ChannelInUse(DeviceKind kind, std::int32_t loops, std::size_t index);

// How many bus addresses a device of `kind` with `loops` loops occupies,
// from its address on: its loops (at least one) or one.
[[nodiscard]] std::int64_t AddressSpan(DeviceKind kind, std::int32_t loops);

// The built-in simulator for a device of a plant kind: an instrument of its
// model at `address`, behind a simulated line of the kind its driver calls.
[[nodiscard]] std::shared_ptr<sim::SimParent> SimulatedLine(DeviceKind kind, std::int32_t address,
                                                            int loops, std::uint64_t seed);

}  // namespace qz::kinds
