' The three components driven from VBScript as an integrator's script would:
' CreateObject by ProgID, every property read and written, the channel list
' into script arrays, commands against a DatObj written in VBScript.
' Stored as UTF-8 in the repository; the test runs it converted to GBK.
Option Explicit

Dim failures : failures = 0
Sub Check(ok, what)
  If Not ok Then
    failures = failures + 1
    WScript.Echo "FAIL: " & what
  End If
End Sub

' Data objects of the host, written in script.
Class ScriptDatObj
  Private values
  Private Sub Class_Initialize()
    Set values = CreateObject("Scripting.Dictionary")
  End Sub
  Public Function GetValueFromName(name, value)
    If values.Exists(name) Then
      value = values(name)
      GetValueFromName = 0
    Else
      GetValueFromName = -1
    End If
  End Function
  Public Function SetValueFromName(name, value)
    values(name) = value
    SetValueFromName = 0
  End Function
  Public Function Item(name)
    Item = values(name)
  End Function
  Public Sub Define(name, value)
    values(name) = value
  End Sub
End Class

Dim host, dev, dat(65), msg(65), r, i, datObj, cycle(65)
Set host = CreateObject("QzSim.Host")
host.Setup "serial", 6, 1, 3

' ---- QZ34M ----
Set dev = CreateObject("QZ34M.DevObj")
Check dev.DevChannel = 66, "QZ34M DevChannel"
Check dev.InitNewDev(host.SavObj) = 0, "InitNewDev"
dev.DevNumber = 1 : Check dev.DevNumber = 1, "DevNumber"
dev.Setpoint = 2 : Check dev.Setpoint = 2, "Setpoint"
dev.InputRange = 5 : Check dev.InputRange = 5, "InputRange"
dev.[设置回路] = 3 : Check dev.[设置回路] = 3, "设置回路"
Check dev.DevType = 1 And dev.DevStyle = 1, "DevType/DevStyle"
Check dev.DevIONumber = 0 And dev.DevBaseIO = 0, "DevIONumber/DevBaseIO"
Check dev.GetDevName() = "Zenvar_QZ34M仪表", "GetDevName"
r = dev.GetChlType(dat, msg)
Check r = 0, "GetChlType"
Check msg(0) = "通讯状态", "msg(0)"
Check msg(1) = "回路1PV值", "msg(1)"
Check msg(4) = "回路4未使用", "msg(4)"
Check msg(8) = "H.AL(2)", "msg(8)"
Check msg(65) = "Loc", "msg(65)"
Check dat(0) = 1 And dat(1) = 2, "types"

Check dev.InitDevRun(host.SavObj, host.DatObj) = 0, "InitDevRun"
For i = 1 To 14
  Check dev.CollectDevDat(Empty, cycle, Empty) = 0, "CollectDevDat"
Next
Check cycle(0) = 0, "status"
Check cycle(25) = 30, "input spec channel"

Set datObj = New ScriptDatObj
datObj.Define "SETP", 5
Check dev.RunDevCommand(datObj, "read(103,pv1,sv1,mv1,sn1)") = 0, "READ"
Check datObj.Item("SN1") = 30, "READ stored SN1"
Check dev.RunDevCommand(datObj, "WRITE(111,SETP)") = 0, "WRITE from a data object"
Check host.Parameter(1, 22) = 5, "written value reached the instrument"
Check dev.RunDevCommand(datObj, "WRITE(111,NOSUCHOBJ)") = -1, "unknown name"
Check dev.RunDevCommand(datObj, "READ (103,A,B,C,D)") = 2, "blank before parenthesis"

' ---- qz46_phone ----
Dim dev46, dat46(33), msg46(33)
host.Setup "modem", 1, 1, 3
Set dev46 = CreateObject("QZ46.DevObj")
Check dev46.InitNewDev(host.SavObj) = 0, "QZ46 InitNewDev"
dev46.StrPhone = "0571-8888" : Check dev46.StrPhone = "0571-8888", "StrPhone"
dev46.Setpoint = 1 : Check dev46.Setpoint = 1, "QZ46 Setpoint"
dev46.InputRange = 9 : Check dev46.InputRange = 9, "QZ46 InputRange"
dev46.DevNumber = 1 : Check dev46.DevNumber = 1, "QZ46 DevNumber"
Check dev46.GetChlType(dat46, msg46) = 0, "QZ46 GetChlType"
Check msg46(4) = "HlAL报警", "msg46(4)"
Check msg46(6) = "dHAl报警", "msg46(6)"
Check msg46(29) = "波特率", "msg46(29)"
Check dev46.GetDevName() = "Zenvar_QZ46仪表", "QZ46 GetDevName"

' ---- QzTools ----
Dim tools
Set tools = CreateObject("QzTools.DevObj")
Check tools.DevChannel = 0, "QzTools DevChannel before run"
Check tools.devType = 1 And tools.DevType = 1, "devType"
Check tools.GetDevName() = "Zenvar_设置工具", "QzTools GetDevName"
host.AddInt 3
Check tools.InitDevRun(host.SavObj, host.DatObj) = 0, "QzTools InitDevRun"
Check tools.DevChannel = 4, "QzTools DevChannel"

If failures = 0 Then
  WScript.Echo "ALL-OK"
  WScript.Quit 0
End If
WScript.Quit 1
