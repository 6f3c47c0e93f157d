// The bench host's line layer: serial ports and pseudo-terminals opened raw,
// the parent devices that carry the drivers' request frames over a serial
// line or a Hayes-compatible modem, and the instrument simulator as the main
// loop of a process sitting on the other end of such a line. The Windows
// build has the serial line (a COM port) and the parent devices only. Each
// job has a header of its own; this one names them all.
#pragma once

#include "host/lines/Lists.h"
#include "host/lines/NetLine.h"
#include "host/lines/Parents.h"
#include "host/lines/Phone.h"
#include "host/lines/Pty.h"
#include "host/lines/ReplyGuard.h"
#include "host/lines/SerialLine.h"
#include "host/lines/Settings.h"
#include "host/lines/SimulatorOptions.h"
