' QZ34M.vbs - drives the QZ34M six-loop temperature controller component
' (QZ34M.DevObj) as the host runtime does: configuration, run start, a few
' acquisition cycles and a setpoint written with a command.
'
'   cscript //nologo QZ34M.vbs [/port:COM3] [/address:1] [/baud:9600]
'                              [/parity:N] [/loops:6] [/cycles:4] [/alarm:150]
'
' The host hands every call its own objects. Here SavObj and DatObj are the
' VBScript classes below; the parent device, which owns the COM port and
' carries the frames, is QzSample.Line (QzSampleLine.dll beside this script,
' registered with regsvr32): a script can neither open a port nor fill the
' byte array of an exchange. In the host runtime the parent device is the
' host's own.
Option Explicit

' ---- Settings: change them here or on the command line -------------------
Dim port : port = "COM3"      ' the COM port of the RS-485 line
Dim address : address = 1     ' DevNumber: the address of loop 1
Dim baud : baud = 9600        ' line speed, 8 data bits, 1 stop bit
Dim parity : parity = "N"     ' N, E or O
Dim loops : loops = 6         ' loops on the instrument (InitNewDev's 6)
Dim cycles : cycles = 4       ' acquisition cycles to run
Dim alarm : alarm = 150       ' the high alarm setpoint of loop 1 to write

Dim a, j, k, key, val
For j = 0 To WScript.Arguments.Count - 1
  a = WScript.Arguments(j)
  k = InStr(a, ":")
  If Left(a, 1) = "/" And k > 2 Then
    key = LCase(Mid(a, 2, k - 2)) : val = Mid(a, k + 1)
    Select Case key
      Case "port" : port = val
      Case "address" : address = CLng(val)
      Case "baud" : baud = CLng(val)
      Case "parity" : parity = UCase(val)
      Case "loops" : loops = CLng(val)
      Case "cycles" : cycles = CLng(val)
      Case "alarm" : alarm = CDbl(val)
      Case Else : Finish False, "unknown option " & a
    End Select
  Else
    Finish False, "options are /name:value, not " & a
  End If
Next

' ---- The host's objects ---------------------------------------------------
' SavObj: the device's stored settings. QZ34M asks it only for ParentDev, the
' parent device (a property returning an object).
Class SavObj
  Public Parent
  Public Property Get ParentDev()
    Set ParentDev = Parent
  End Property
End Class

' DatObj: the host's named data objects. RunDevCommand looks up the value
' of a WRITE by name and stores what a READ returns; names arrive in upper
' case. Both members return 0, GetValueFromName -1 for an unknown name.
Class DatObj
  Private values
  Private Sub Class_Initialize()
    Set values = CreateObject("Scripting.Dictionary")
  End Sub
  Public Function GetValueFromName(name, value)
    If values.Exists(UCase(name)) Then
      value = values(UCase(name))
      GetValueFromName = 0
    Else
      GetValueFromName = -1
    End If
  End Function
  Public Function SetValueFromName(name, value)
    values(UCase(name)) = value
    SetValueFromName = 0
  End Function
  Public Function Item(name)
    Item = values(UCase(name))
  End Function
End Class

' What a CollectDevDat or RunDevCommand result and the status channel mean.
Function StatusText(s)
  If s = 0 Then
    StatusText = "good: the instrument answered"
  Else
    StatusText = "failed: no good reply from the instrument"
  End If
End Function
Function CommandText(r)
  Select Case r
    Case 0 : CommandText = "done"
    Case -1 : CommandText = "failed: no good reply, or an unknown value name"
    Case 1 : CommandText = "refused: parameter index outside 0 to 13"
    Case 2 : CommandText = "refused: not a READ(...) or WRITE(...) command"
    Case Else : CommandText = "result " & r
  End Select
End Function

Sub Finish(ok, why)
  If ok Then
    WScript.Echo "SUCCESS: " & why
    WScript.Quit 0
  End If
  WScript.Echo "FAILURE: " & why
  WScript.Quit 1
End Sub

' ---- The parent device on the port ---------------------------------------
Dim line, sav, dat
Set line = CreateObject("QzSample.Line")
If line.OpenSerial(port, baud, parity) <> 0 Then Finish False, line.LastError
Set sav = New SavObj
Set sav.Parent = line
Set dat = New DatObj

' ---- Configuration --------------------------------------------------------
Dim dev
Set dev = CreateObject("QZ34M.DevObj")    ' by ProgID
dev.InitNewDev sav                        ' a new device: the defaults
dev.DevNumber = address                   ' address of loop 1 (loop L: address + L - 1)
dev.Setpoint = 1                          ' decimal places shown, 0 to 3 (dPoint)
dev.InputRange = 0                        ' input range, 0 to 10 (dInputRange; 0 thermocouple)
' The number of loops polled is the property whose name is four Chinese
' characters (the type library's own spelling; enumeration dHuilu, values 1
' to 6). InitNewDev sets it to 6; this plain ASCII file leaves it there, and
' a script saved in the ANSI code page sets it as dev.<name> = loops.
WScript.Echo dev.GetDevName() & ": " & dev.DevChannel & " channels, address " & dev.DevNumber & _
  ", " & loops & " loop(s), " & port & " " & baud & " " & parity & "81"

' The channel list. Dat and msg are arrays of Variants indexed from 0 with
' at least DevChannel (66) elements, declared with Dim and a fixed upper
' bound and passed as they are: no parentheses around them, no Array(...)
' and no string in their place. The component stores each channel's type
' (1 on/off, 2 numeric) into Dat and its name into msg.
Dim chlType(65), chlName(65)
If UBound(chlType) + 1 < dev.DevChannel Then Finish False, "the channel arrays are too short"
If dev.GetChlType(chlType, chlName) <> 0 Then Finish False, "GetChlType failed"

' ---- Run start and acquisition -------------------------------------------
' InitDevRun takes the parent device from SavObj (ParentDev). Then one
' CollectDevDat per cycle: DatF is not used (pass Empty), Dat receives the
' channel values and must keep them from cycle to cycle, msg is not touched.
' Each cycle reads one parameter of every loop in rotation; channel 0 tells
' whether the instrument answered. CollectDevDat itself always returns 0.
Dim values(65), unused(65)
If dev.InitDevRun(sav, dat) <> 0 Then Finish False, "InitDevRun failed"
Dim c, r, i, goodCycles : goodCycles = 0
For c = 1 To cycles
  r = dev.CollectDevDat(Empty, values, unused)
  WScript.Echo "cycle " & c & ": CollectDevDat " & r & ", status " & values(0) & " (" & _
    StatusText(values(0)) & ")"
  If values(0) = 0 Then goodCycles = goodCycles + 1
  ' Per loop: its measured value (channel L) and its input spec (24 + L).
  For i = 1 To loops
    WScript.Echo "  ch " & Right(" " & i, 2) & " " & chlName(i) & " = " & values(i) & _
      ",  ch " & (24 + i) & " " & chlName(24 + i) & " = " & values(24 + i)
  Next
Next

' ---- A setpoint written by command ---------------------------------------
' RunDevCommand(DatObj, cmd): WRITE(LNN,value) writes parameter index NN of
' loop L; index 00 is H.AL, the high alarm setpoint, in the loop's display
' units. The value may be a number or the name of a data object, as here.
' READ(LNN,pv,sv,mv,value) reads it back into four named data objects.
dat.SetValueFromName "ALARM1", alarm
r = dev.RunDevCommand(dat, "WRITE(100,ALARM1)")
WScript.Echo "WRITE(100,ALARM1) with ALARM1 = " & alarm & ": " & CommandText(r)
Dim wrote : wrote = (r = 0)
r = dev.RunDevCommand(dat, "READ(100,PV1,SV1,MV1,HAL1)")
WScript.Echo "READ(100,PV1,SV1,MV1,HAL1): " & CommandText(r)
Dim readBack : readBack = False
If r = 0 Then
  WScript.Echo "  PV1 = " & dat.Item("PV1") & ", SV1 = " & dat.Item("SV1") & ", MV1 = " & _
    dat.Item("MV1") & ", HAL1 = " & dat.Item("HAL1")
  readBack = (dat.Item("HAL1") = alarm)
End If

Set dev = Nothing                          ' releases the parent device
line.Close
If goodCycles = 0 Then Finish False, "no cycle got a good reply from the instrument"
If Not wrote Then Finish False, "the high alarm setpoint was not written"
If Not readBack Then Finish False, "the high alarm setpoint read back is not " & alarm
Finish True, goodCycles & " of " & cycles & " cycles good; high alarm setpoint " & alarm & _
  " written and read back"
