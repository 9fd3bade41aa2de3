; j2534-remote in the installer, a component off by default: the client DLL
; of each bitness beside the library, registered in its registry view as
; the device "J2534 Remote", whose RemoteAddress names the j2534d it
; reaches (tcp:HOST:PORT; asked for on a page of its own, or given as
; /REMOTE=ADDR, which also selects it in a silent install). The token file
; is the user's to name, as RemoteTokenFile or J2534_REMOTE_TOKEN_FILE.
;
; Included before the installer's own sections, so that the uninstaller
; removes the client's files before it removes the folders.

!define REMOTE_NAME "J2534 Remote"
!define REMOTE_KEY "${DEVICES_KEY}\${REMOTE_NAME}"
!define REMOTE_DEFAULT "tcp:127.0.0.1:4534"

Var RemoteAddress
Var RemoteField

!macro RegisterRemote DLL
  WriteRegStr HKLM "${REMOTE_KEY}" "Name" "${REMOTE_NAME}"
  WriteRegStr HKLM "${REMOTE_KEY}" "Vendor" "${VENDOR}"
  WriteRegStr HKLM "${REMOTE_KEY}" "FunctionLibrary" "${DLL}"
  WriteRegStr HKLM "${REMOTE_KEY}" "ConfigApplication" ""
  WriteRegStr HKLM "${REMOTE_KEY}" "RemoteAddress" "$RemoteAddress"
  WriteRegDWORD HKLM "${REMOTE_KEY}" "CAN" 1
  WriteRegDWORD HKLM "${REMOTE_KEY}" "ISO15765" 1
  WriteRegDWORD HKLM "${REMOTE_KEY}" "ISO9141" 1
  WriteRegDWORD HKLM "${REMOTE_KEY}" "ISO14230" 1
!macroend

!macro InstallRemote
  SetRegView 32
  SetOutPath "$PROGRAMFILES32\${FOLDER}"
  File "${DIR32}/j2534-remote.dll"
  !insertmacro RegisterRemote "$PROGRAMFILES32\${FOLDER}\j2534-remote.dll"
  ${If} ${RunningX64}
    SetRegView 64
    SetOutPath "$PROGRAMFILES64\${FOLDER}"
    File "${DIR64}/j2534-remote.dll"
    !insertmacro RegisterRemote "$PROGRAMFILES64\${FOLDER}\j2534-remote.dll"
  ${EndIf}
!macroend

!if /FileExists "${DIR32}/j2534-remote.dll"
Section /o "J2534 Remote: an adapter served by j2534d on another machine" SectionRemote
  !insertmacro InstallRemote
SectionEnd

; The page that asks for the address, shown only when the component is chosen.
Function RemotePage
  ${IfNot} ${SectionIsSelected} ${SectionRemote}
    Abort
  ${EndIf}
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "The j2534d that J2534 Remote reaches, as tcp:HOST:PORT (through an SSH tunnel for another machine: ssh -L 4534:127.0.0.1:4534 board, then tcp:127.0.0.1:4534):"
  Pop $0
  ${NSD_CreateText} 0 40u 100% 12u "$RemoteAddress"
  Pop $RemoteField
  nsDialogs::Show
FunctionEnd

Function RemotePageLeave
  ${NSD_GetText} $RemoteField $RemoteAddress
FunctionEnd

Section "un.J2534 Remote"
  SetRegView 32
  DeleteRegKey HKLM "${REMOTE_KEY}"
  Delete "$PROGRAMFILES32\${FOLDER}\j2534-remote.dll"
  ${If} ${RunningX64}
    SetRegView 64
    DeleteRegKey HKLM "${REMOTE_KEY}"
    Delete "$PROGRAMFILES64\${FOLDER}\j2534-remote.dll"
  ${EndIf}
SectionEnd
!endif

; /REMOTE=ADDR: the address, and the component chosen.
!macro RemoteOnInit
  StrCpy $RemoteAddress "${REMOTE_DEFAULT}"
!if /FileExists "${DIR32}/j2534-remote.dll"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOTE=" $1
  ${IfNot} ${Errors}
    StrCpy $RemoteAddress "$1"
    !insertmacro SelectSection ${SectionRemote}
  ${EndIf}
!endif
!macroend
