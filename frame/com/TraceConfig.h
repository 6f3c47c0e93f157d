// The trace file of a component DLL, switched on by its integrator without a
// rebuild: the file is named by the environment or the registry, looked up
// when a device object is created. Windows only.
//
//   QZ_TRACE_FILE / QZ_TRACE_MAX_KB (environment), else the values TraceFile
//   (REG_SZ or REG_EXPAND_SZ) / TraceMaxKB (REG_DWORD or REG_SZ) under
//   HKEY_CURRENT_USER\Software\QZDrivers\<library name>, else the same key
//   under HKEY_LOCAL_MACHINE. Each value is looked up in that order on its
//   own. No file named: no trace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frame/TraceFile.h"

namespace qz {
class DevObj;
}

namespace qz::com {

struct TraceSettings {
  std::wstring path;
  std::uint32_t maxKB = kTraceMaxKBDefault;  // size of each of the two files, within bounds
};

// Where the component `libraryName` ("QZ34M", "QZ46", "QzTools") writes its
// trace; nothing when no file is named (an empty value names none).
[[nodiscard]] std::optional<TraceSettings> ReadTraceSettings(
    std::wstring_view libraryName) noexcept;

// The file at `path` through the system's own file calls: appended with
// whole-line writes, shared for reading, writing and renaming with any other
// writer or reader.
[[nodiscard]] std::unique_ptr<TraceOutput> MakeWin32TraceOutput(std::wstring path);

// The module's trace file for `settings`: one per path, shared by every
// device of the module that writes to it while any of them lives.
[[nodiscard]] std::shared_ptr<TraceFile> SharedTraceFile(const TraceSettings& settings);

// The trace of a new device object, when its component's trace is switched
// on: the device gets a sink labelled "dev<N>" (N counts the module's device
// objects) on the shared file. Nothing when the trace is off or cannot be
// set up; never raises. Destroy the result before the device: that detaches
// the sink and writes the device's last statistics line.
[[nodiscard]] std::unique_ptr<DeviceTrace> AttachDllTrace(DevObj& device) noexcept;
// As above, with the settings of `libraryName` instead of the device's own library.
[[nodiscard]] std::unique_ptr<DeviceTrace> AttachDllTrace(DevObj& device,
                                                          std::wstring_view libraryName) noexcept;

}  // namespace qz::com
