; j2534-spy in the installer, a component off by default (/SPY selects it
; in a silent install): the spy DLL of each bitness beside the library,
; registered in its registry view as a device of its own,
; "J2534 Spy -> <device>", whose SpyTarget value names the device it
; forwards to. An application picks it from its device list like any other;
; the calls are logged in the temp folder (or where J2534_SPY_LOG says).
;
; Included before the installer's own sections, so that the uninstaller
; removes the spy's files before it removes the folders.

!define SPY_NAME "J2534 Spy -> ${DEVICE_NAME}"
!define SPY_KEY "${DEVICES_KEY}\${SPY_NAME}"

!macro RegisterSpy DLL
  WriteRegStr HKLM "${SPY_KEY}" "Name" "${SPY_NAME}"
  WriteRegStr HKLM "${SPY_KEY}" "Vendor" "${VENDOR}"
  WriteRegStr HKLM "${SPY_KEY}" "FunctionLibrary" "${DLL}"
  WriteRegStr HKLM "${SPY_KEY}" "ConfigApplication" ""
  WriteRegStr HKLM "${SPY_KEY}" "SpyTarget" "${DEVICE_NAME}"
  WriteRegDWORD HKLM "${SPY_KEY}" "CAN" 1
  WriteRegDWORD HKLM "${SPY_KEY}" "ISO15765" 1
  WriteRegDWORD HKLM "${SPY_KEY}" "ISO9141" 1
  WriteRegDWORD HKLM "${SPY_KEY}" "ISO14230" 1
!macroend

!macro InstallSpy
  SetRegView 32
  SetOutPath "$PROGRAMFILES32\${FOLDER}"
  File "${DIR32}/j2534-spy.dll"
  !insertmacro RegisterSpy "$PROGRAMFILES32\${FOLDER}\j2534-spy.dll"
  ${If} ${RunningX64}
    SetRegView 64
    SetOutPath "$PROGRAMFILES64\${FOLDER}"
    File "${DIR64}/j2534-spy.dll"
    !insertmacro RegisterSpy "$PROGRAMFILES64\${FOLDER}\j2534-spy.dll"
  ${EndIf}
!macroend

!if /FileExists "${DIR32}/j2534-spy.dll"
; Off by default: a second device in the list makes applications and the
; j2534 tool ask which one to use. A silent install takes it with /SPY.
Section /o "J2534 Spy: a device that records every call" SectionSpy
  !insertmacro InstallSpy
SectionEnd

Section "-J2534 Spy asked for on the command line"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/SPY" $1
  ${IfNot} ${Errors}
  ${AndIfNot} ${SectionIsSelected} ${SectionSpy}
    !insertmacro InstallSpy
  ${EndIf}
SectionEnd

Section "un.J2534 Spy"
  SetRegView 32
  DeleteRegKey HKLM "${SPY_KEY}"
  Delete "$PROGRAMFILES32\${FOLDER}\j2534-spy.dll"
  ${If} ${RunningX64}
    SetRegView 64
    DeleteRegKey HKLM "${SPY_KEY}"
    Delete "$PROGRAMFILES64\${FOLDER}\j2534-spy.dll"
  ${EndIf}
SectionEnd
!endif
