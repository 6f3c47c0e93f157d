' QzTools.vbs - drives the QzTools setup-tool device (QzTools.DevObj) as the
' host runtime does: at run start it reads its setup record from the stored
' settings, registers itself with its parent device and makes the parent
' listen on the telephone line; on request it opens the setup page of the
' setup page component.
'
'   cscript //nologo QzTools.vbs [/port:COM4] [/baud:9600] [/parity:N]
'                                [/channels:16] [/child:Setup]
'
' The host hands every call its own objects. Here DatObj is the VBScript
' class below; the parent device, the modem line on the COM port, is
' QzSample.Line (QzSampleLine.dll beside this script), and SavObj with the
' setup record is that line's Settings object (see below). In the host
' runtime both are the host's own. The
' setup tool exchanges no frames with an instrument: it has no channel map
' and accepts every command.
Option Explicit

' ---- Settings: change them here or on the command line -------------------
Dim port : port = "COM4"        ' the COM port of the modem
Dim baud : baud = 9600          ' speed of the port to the modem, 8N1
Dim parity : parity = "N"       ' N, E or O
Dim channels : channels = 16    ' DevChannel after run start (LastChannel + 1)
Dim child : child = "Setup"     ' the text it registers with its parent

Dim a, j, k, key, val
For j = 0 To WScript.Arguments.Count - 1
  a = WScript.Arguments(j)
  k = InStr(a, ":")
  If Left(a, 1) = "/" And k > 2 Then
    key = LCase(Mid(a, 2, k - 2)) : val = Mid(a, k + 1)
    Select Case key
      Case "port" : port = val
      Case "baud" : baud = CLng(val)
      Case "parity" : parity = UCase(val)
      Case "channels" : channels = CLng(val)
      Case "child" : child = val
      Case Else : Finish False, "unknown option " & a
    End Select
  Else
    Finish False, "options are /name:value, not " & a
  End If
Next

' ---- The host's objects ---------------------------------------------------
' SavObj: the device's stored settings. QzTools asks it for ParentDev (the
' parent device) and reads its setup record item by item: SetStartPos(0)
' goes to the record's start, each GetDat(var) fills its argument with the
' next item. The items, in order: LastChannel (its channel count less one),
' ChildNumber, two numbers and a text of the setup page's, ChildText (what
' it registers with the parent), and two tables of whole numbers. In the
' host the setup page component writes the record. GetDat's argument is a
' typed reference (a Long, a String), which a VBScript class cannot always
' fill, so the stored settings here are the sample line's Settings object:
' line.Settings(LastChannel, ChildNumber, SetupLong1, SetupLong2, SetupText,
' ChildText), whose ParentDev is the line.

' DatObj: the host's named data objects (QzTools keeps it for the setup
' page and asks nothing of it itself).
Class DatObj
  Public Function GetValueFromName(name, value)
    GetValueFromName = -1
  End Function
  Public Function SetValueFromName(name, value)
    SetValueFromName = 0
  End Function
End Class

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
If line.OpenModem(port, baud, parity) <> 0 Then Finish False, line.LastError
Set sav = line.Settings(channels - 1, 1, 0, 0, "", child)
Set dat = New DatObj

' ---- Before run start -----------------------------------------------------
Dim dev, r
Set dev = CreateObject("QzTools.DevObj")   ' by ProgID
WScript.Echo dev.GetDevName() & ": DevChannel " & dev.DevChannel & " before run start"

' ---- Run start ------------------------------------------------------------
' InitDevRun(SavObj, DatObj) reads the setup record, sizes the channel count
' by it, registers with the parent (RegistChild) and makes it listen for
' calls (ListenPhone). Each step stands alone: a failing one is skipped.
r = dev.InitDevRun(sav, dat)
If r <> 0 Then Finish False, "InitDevRun returned " & r
WScript.Echo "DevChannel " & dev.DevChannel & " after run start (LastChannel " & channels - 1 & _
  " + 1)"

' ---- Commands and acquisition --------------------------------------------
' A setup tool has no channel map and accepts every command (result 0).
r = dev.RunDevCommand(dat, "READ(11,A,B,C,D)")
WScript.Echo "RunDevCommand: " & r

' ---- The setup page -------------------------------------------------------
' SetDevPage(SavObj) creates the setup page component and hands it SavObj,
' the DatObj of the last run start and the parent device. Without that
' component installed it fails, and the error says which component (class
' identifier) is missing: trapped here, as a host would.
On Error Resume Next
r = dev.SetDevPage(sav)
If Err.Number <> 0 Then
  WScript.Echo "SetDevPage failed: " & Err.Description
  Err.Clear
Else
  WScript.Echo "SetDevPage: " & r
End If
On Error GoTo 0

Dim count : count = dev.DevChannel
Set dev = Nothing
line.Close
If count <> channels Then Finish False, "DevChannel is " & count & ", not " & channels
Finish True, "run started with " & count & " channels from the setup record"
