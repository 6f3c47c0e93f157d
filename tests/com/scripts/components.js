// The three components driven from JScript: CreateObject by ProgID, every
// property, the channel list into JScript arrays, commands against a DatObj
// written in JScript. Chinese texts as \u escapes (the file stays ASCII).
var failures = 0;
function check(ok, what) {
  if (!ok) { failures++; WScript.Echo("FAIL: " + what); }
}

var host = new ActiveXObject("QzSim.Host");
host.Setup("serial", 6, 1, 3);
var dev = new ActiveXObject("QZ34M.DevObj");
var loops = "\u8bbe\u7f6e\u56de\u8def";  // the loop-count property

check(dev.DevChannel == 66, "DevChannel");
check(dev.InitNewDev(host.SavObj) == 0, "InitNewDev");
dev.DevNumber = 1; check(dev.DevNumber == 1, "DevNumber");
dev.Setpoint = 3; check(dev.Setpoint == 3, "Setpoint");
dev.InputRange = 10; check(dev.InputRange == 10, "InputRange");
dev[loops] = 2; check(dev[loops] == 2, "loop count");
check(dev.DevType == 1 && dev.DevStyle == 1 && dev.DevIONumber == 0 && dev.DevBaseIO == 0,
      "identity values");
check(dev.GetDevName() == "Zenvar_QZ34M\u4eea\u8868", "GetDevName");

var dat = new Array(66), msg = new Array(66);
check(dev.GetChlType(dat, msg) == 0, "GetChlType");
check(msg[0] == "\u901a\u8baf\u72b6\u6001", "msg[0]");
check(msg[2] == "\u56de\u8def2PV\u503c", "msg[2]");
check(msg[3] == "\u56de\u8def3\u672a\u4f7f\u7528", "msg[3]");
check(msg[61] == "Cn", "msg[61]");
check(dat[0] == 1 && dat[1] == 2, "types");

// Data objects written in JScript.
var values = {};
var datObj = {
  GetValueFromName: function (name, value) { return name in values ? 0 : -1; },
  SetValueFromName: function (name, value) { values[name] = value; return 0; }
};
check(dev.InitDevRun(host.SavObj, host.DatObj) == 0, "InitDevRun");
var cycle = new Array(66);
for (var i = 0; i < 3; i++) check(dev.CollectDevDat(null, cycle, null) == 0, "CollectDevDat");
check(cycle[0] == 0, "status");
check(dev.RunDevCommand(datObj, "read(103,a,b,c,d)") == 0, "READ");
check(values["D"] == 30, "READ stored D");
check(dev.RunDevCommand(datObj, "WRITE(111,7)") == 0, "WRITE");
check(host.Parameter(1, 22) == 7, "written value reached the instrument");

var dev46 = new ActiveXObject("QZ46.DevObj");
dev46.StrPhone = "123"; check(dev46.StrPhone == "123", "StrPhone");
var msg46 = new Array(34), dat46 = new Array(34);
check(dev46.GetChlType(dat46, msg46) == 0, "QZ46 GetChlType");
check(msg46[16] == "P    \u901f\u7387\u53c2\u6570", "msg46[16]");

var tools = new ActiveXObject("QzTools.DevObj");
check(tools.devType == 1 && tools.DevType == 1, "devType");
check(tools.DevChannel == 0, "QzTools DevChannel");

if (failures == 0) { WScript.Echo("ALL-OK"); WScript.Quit(0); }
WScript.Quit(1);
