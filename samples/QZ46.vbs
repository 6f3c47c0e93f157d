' QZ46.vbs - drives the QZ46 single-loop temperature controller behind a
' telephone modem (QZ46.DevObj) as the host runtime does: configuration,
' run start, a few acquisition cycles over one call, and the hang-up.
'
'   cscript //nologo QZ46.vbs [/port:COM4] [/address:1] [/baud:9600]
'                             [/parity:N] [/number:0571-1234] [/cycles:4]
'
' The host hands every call its own objects. Here SavObj and DatObj are the
' VBScript classes below; the parent device, which owns the modem on the COM
' port, is QzSample.Line (QzSampleLine.dll beside this script, registered
' with regsvr32): a script can neither open a port nor fill the byte array
' of an exchange. In the host runtime the parent device is the host's own.
Option Explicit

' ---- Settings: change them here or on the command line -------------------
Dim port : port = "COM4"          ' the COM port of the modem
Dim address : address = 1         ' DevNumber: the instrument's address
Dim baud : baud = 9600            ' speed of the port to the modem, 8N1
Dim parity : parity = "N"         ' N, E or O
Dim number : number = "0571-1234" ' StrPhone: the number the parent dials
Dim cycles : cycles = 4           ' acquisition cycles in the call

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
      Case "number" : number = val
      Case "cycles" : cycles = CLng(val)
      Case Else : Finish False, "unknown option " & a
    End Select
  Else
    Finish False, "options are /name:value, not " & a
  End If
Next

' ---- The host's objects ---------------------------------------------------
' SavObj: the device's stored settings. QZ46 asks it only for ParentDev, the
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

' What the status channel means.
Function StatusText(s)
  If s = 0 Then
    StatusText = "good: the instrument answered"
  Else
    StatusText = "failed: no good reply from the instrument"
  End If
End Function

Sub Finish(ok, why)
  If ok Then
    WScript.Echo "SUCCESS: " & why
    WScript.Quit 0
  End If
  WScript.Echo "FAILURE: " & why
  WScript.Quit 1
End Sub

' ---- The parent device: the modem on the port ----------------------------
' The component hands every frame to the parent's ComOutInDatModem with the
' number in StrPhone. The parent dials it (ATD) before the first exchange,
' keeps the call up between exchanges and dials again after a lost carrier;
' the host hangs up (+++, ATH) when it is done with the device.
Dim line, sav, dat
Set line = CreateObject("QzSample.Line")
If line.OpenModem(port, baud, parity) <> 0 Then Finish False, line.LastError
Set sav = New SavObj
Set sav.Parent = line
Set dat = New DatObj

' ---- Configuration --------------------------------------------------------
Dim dev
Set dev = CreateObject("QZ46.DevObj")     ' by ProgID
dev.InitNewDev sav                        ' a new device: the defaults
dev.DevNumber = address                   ' the instrument's address
dev.StrPhone = number                     ' the telephone number to dial
dev.Setpoint = 1                          ' decimal places shown, 0 to 3 (dPoint)
dev.InputRange = 0                        ' input range, 0 to 12 (dInputRange; 0 thermocouple)
WScript.Echo dev.GetDevName() & ": " & dev.DevChannel & " channels, address " & dev.DevNumber & _
  ", number " & dev.StrPhone & ", " & port & " " & baud & " " & parity & "81"

' The channel list. Dat and msg are arrays of Variants indexed from 0 with
' at least DevChannel (34) elements, declared with Dim and a fixed upper
' bound and passed as they are: no parentheses around them, no Array(...)
' and no string in their place. The component stores each channel's type
' (1 on/off, 2 numeric) into Dat and its name into msg.
Dim chlType(33), chlName(33)
If UBound(chlType) + 1 < dev.DevChannel Then Finish False, "the channel arrays are too short"
If dev.GetChlType(chlType, chlName) <> 0 Then Finish False, "GetChlType failed"

' ---- Run start and acquisition -------------------------------------------
' InitDevRun takes the parent device from SavObj (ParentDev). Then one
' CollectDevDat per cycle: DatF is not used (pass Empty), Dat receives the
' channel values and must keep them from cycle to cycle, msg is not touched.
' Each cycle reads one parameter in rotation with PV, SV, MV and the alarm
' flags; channel 0 tells whether the instrument answered. The first cycle
' makes the call. CollectDevDat itself always returns 0.
Dim values(33), unused(33)
If dev.InitDevRun(sav, dat) <> 0 Then Finish False, "InitDevRun failed"
Dim c, r, i, goodCycles : goodCycles = 0
For c = 1 To cycles
  r = dev.CollectDevDat(Empty, values, unused)
  WScript.Echo "cycle " & c & ": CollectDevDat " & r & ", status " & values(0) & " (" & _
    StatusText(values(0)) & "), call " & IIfText(line.Connected, "up", "down")
  If values(0) = 0 Then goodCycles = goodCycles + 1
  ' PV, SV and MV (channels 1 to 3), then the five alarm flags.
  For i = 1 To 8
    WScript.Echo "  ch " & Right(" " & i, 2) & " " & chlName(i) & " = " & values(i)
  Next
Next

' ---- The end of the call ---------------------------------------------------
line.HangUp
WScript.Echo "hung up: call " & IIfText(line.Connected, "still up", "ended")
Set dev = Nothing                          ' releases the parent device
line.Close
If goodCycles = 0 Then Finish False, "no cycle got a good reply from the instrument"
Finish True, goodCycles & " of " & cycles & " cycles good over one call to " & number

Function IIfText(cond, yes, no)
  If cond Then
    IIfText = yes
  Else
    IIfText = no
  End If
End Function
