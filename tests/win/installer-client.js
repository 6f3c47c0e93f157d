// Creates each component named on the command line by its ProgID, late
// bound, and calls it: the check that an installation left a usable
// registration. Prints ALL-OK last when every one worked.
var failures = 0;
for (var i = 0; i < WScript.Arguments.length; i++) {
  var progId = WScript.Arguments(i);
  try {
    var dev = new ActiveXObject(progId);
    var name = dev.GetDevName();
    var channels = dev.DevChannel;
    if (typeof name != "string" || name.length == 0 || typeof channels != "number") {
      failures++;
      WScript.Echo("FAIL: " + progId + " answered GetDevName '" + name + "', DevChannel " + channels);
    } else {
      WScript.Echo("created " + progId);
    }
  } catch (e) {
    failures++;
    WScript.Echo("FAIL: " + progId + ": " + e.message + " (" + (e.number >>> 0).toString(16) + ")");
  }
}
if (WScript.Arguments.length == 0) { failures++; WScript.Echo("FAIL: no ProgID given"); }
WScript.Echo(failures == 0 ? "ALL-OK" : failures + " FAILED");
