; Installer of the j2534 pass-through library: the 32-bit DLL for 32-bit
; applications and, on 64-bit Windows, the 64-bit DLL for 64-bit ones, each
; in its Program Files folder and registered in its registry view, where
; J2534 applications list the pass-through devices. The tool goes beside
; each DLL with the adapter simulator its --simulator uses; the PATH
; component (off by default; /PATH selects it in a silent install) puts the
; native tool's folder on the system PATH.
;
;   makensis -DVERSION=3.0.0 -DDEVICE_NAME=... -DVENDOR=...
;            -DDIR32=<i686 build> -DDIR64=<x86_64 build>
;            -DLIBUSB_COPYING=<libusb's licence> -DOUTFILE=<setup.exe> j2534.nsi

Unicode true
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "x64.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "Sections.nsh"
!include "nsDialogs.nsh"

!define FOLDER "j2534"
!define DEVICES_KEY "SOFTWARE\PassThruSupport.04.04"
!define DEVICE_KEY "${DEVICES_KEY}\${DEVICE_NAME}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\j2534"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define DRIVER_NOTE "The adapter is reached through the WinUSB driver: bind WinUSB to the USB device with vendor ID 0403 and product ID CC4D (for instance with Zadig or an INF file) before an application opens it."

Name "${DEVICE_NAME} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES32\${FOLDER}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${DEVICE_NAME}"
VIAddVersionKey "CompanyName" "${VENDOR}"
VIAddVersionKey "FileDescription" "${DEVICE_NAME} J2534 library setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${VENDOR}"

!define MUI_WELCOMEPAGE_TEXT "This installs the J2534 04.04 pass-through library ${VERSION} for the ${DEVICE_NAME}: the 32-bit DLL for 32-bit applications and, on 64-bit Windows, the 64-bit DLL for 64-bit ones. J2534 applications then list the adapter as $\"${DEVICE_NAME}$\".$\r$\n$\r$\n${DRIVER_NOTE}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!if /FileExists "${DIR32}/j2534-remote.dll"
Page custom RemotePage RemotePageLeave
!endif
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "The library is installed and registered.$\r$\n$\r$\n${DRIVER_NOTE}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; The device entry of the current registry view, naming the DLL of that
; view's bitness.
!macro RegisterDevice DLL
  WriteRegStr HKLM "${DEVICE_KEY}" "Name" "${DEVICE_NAME}"
  WriteRegStr HKLM "${DEVICE_KEY}" "Vendor" "${VENDOR}"
  WriteRegStr HKLM "${DEVICE_KEY}" "FunctionLibrary" "${DLL}"
  WriteRegStr HKLM "${DEVICE_KEY}" "ConfigApplication" ""
  WriteRegDWORD HKLM "${DEVICE_KEY}" "CAN" 1
  WriteRegDWORD HKLM "${DEVICE_KEY}" "ISO15765" 1
  WriteRegDWORD HKLM "${DEVICE_KEY}" "ISO9141" 1
  WriteRegDWORD HKLM "${DEVICE_KEY}" "ISO14230" 1
  WriteRegDWORD HKLM "${DEVICE_KEY}" "J1850VPW" 0
  WriteRegDWORD HKLM "${DEVICE_KEY}" "J1850PWM" 0
  WriteRegDWORD HKLM "${DEVICE_KEY}" "SCI_A_ENGINE" 0
  WriteRegDWORD HKLM "${DEVICE_KEY}" "SCI_A_TRANS" 0
  WriteRegDWORD HKLM "${DEVICE_KEY}" "SCI_B_ENGINE" 0
  WriteRegDWORD HKLM "${DEVICE_KEY}" "SCI_B_TRANS" 0
!macroend

!macro UnregisterDevice
  DeleteRegKey HKLM "${DEVICE_KEY}"
  DeleteRegKey /ifempty HKLM "${DEVICES_KEY}"
!macroend

; The simulator beside the tool: the library built over the simulated
; adapter, and the DLLs it loads (the build's simulator/ folder).
!macro InstallSimulator DIR
!if /FileExists "${DIR}/simulator/j2534_sim.dll"
  File "${DIR}/simulator/j2534_sim.dll"
  File "${DIR}/simulator/libusb_standin.dll"
  File /nonfatal "${DIR}/simulator/libstdc++-6.dll"
  File /nonfatal "${DIR}/simulator/libgcc_s_dw2-1.dll"
  File /nonfatal "${DIR}/simulator/libgcc_s_seh-1.dll"
  File /nonfatal "${DIR}/simulator/libwinpthread-1.dll"
!endif
!macroend

!macro DeleteSimulator DIR
  Delete "${DIR}\j2534_sim.dll"
  Delete "${DIR}\libusb_standin.dll"
  Delete "${DIR}\libstdc++-6.dll"
  Delete "${DIR}\libgcc_s_dw2-1.dll"
  Delete "${DIR}\libgcc_s_seh-1.dll"
  Delete "${DIR}\libwinpthread-1.dll"
!macroend


Function un.onInit
  SetShellVarContext all
FunctionEnd

!include "${__FILEDIR__}/spy.nsh"
!include "${__FILEDIR__}/remote.nsh"

Section "Library, tool and simulator" SectionMain
  SectionIn RO
  SetRegView 32
  SetOutPath "$PROGRAMFILES32\${FOLDER}"
  File "${DIR32}/j2534.dll"
!if /FileExists "${DIR32}/j2534.exe"
  File "${DIR32}/j2534.exe"
!endif
  !insertmacro InstallSimulator "${DIR32}"
  !insertmacro RegisterDevice "$PROGRAMFILES32\${FOLDER}\j2534.dll"

  ${If} ${RunningX64}
    SetRegView 64
    SetOutPath "$PROGRAMFILES64\${FOLDER}"
    File "${DIR64}/j2534.dll"
!if /FileExists "${DIR64}/j2534.exe"
    File "${DIR64}/j2534.exe"
!endif
    !insertmacro InstallSimulator "${DIR64}"
    !insertmacro RegisterDevice "$PROGRAMFILES64\${FOLDER}\j2534.dll"
    StrCpy $INSTDIR "$PROGRAMFILES64\${FOLDER}"
  ${Else}
    StrCpy $INSTDIR "$PROGRAMFILES32\${FOLDER}"
  ${EndIf}

  ; libusb is linked into both DLLs; its licence goes beside them.
  SetOutPath "$INSTDIR"
  File "/oname=libusb-COPYING.txt" "${LIBUSB_COPYING}"

  ; The uninstaller and its Add/Remove Programs entry, in the native view.
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${DEVICE_NAME} J2534 library"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${VENDOR}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The native tool's folder at the end of the system PATH.
Section /o "Put j2534.exe on the PATH" SectionPath
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  ${If} $0 == ""
    StrCpy $0 "$INSTDIR"
  ${Else}
    StrCpy $0 "$0;$INSTDIR"
  ${EndIf}
  WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$0"
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
SectionEnd

; A silent install with /PATH selects the PATH component; /REMOTE=ADDR the
; remote client's, with its address.
Function .onInit
  SetShellVarContext all
  !insertmacro RemoteOnInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PATH" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SectionPath}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetRegView 32
  !insertmacro UnregisterDevice
  Delete "$PROGRAMFILES32\${FOLDER}\j2534.dll"
  Delete "$PROGRAMFILES32\${FOLDER}\j2534.exe"
  !insertmacro DeleteSimulator "$PROGRAMFILES32\${FOLDER}"

  ${If} ${RunningX64}
    SetRegView 64
    !insertmacro UnregisterDevice
    Delete "$PROGRAMFILES64\${FOLDER}\j2534.dll"
    Delete "$PROGRAMFILES64\${FOLDER}\j2534.exe"
    !insertmacro DeleteSimulator "$PROGRAMFILES64\${FOLDER}"
  ${EndIf}

  ; The folder off the PATH again, wherever the install put it.
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  ${If} $0 == "$INSTDIR"
    StrCpy $1 ""
  ${Else}
    ${un.WordReplace} "$0" ";$INSTDIR" "" "+" $1
  ${EndIf}
  ${If} $1 != $0
    WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$1"
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}

  ; Still the native view: the Add/Remove Programs entry.
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\libusb-COPYING.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$PROGRAMFILES32\${FOLDER}"
  RMDir "$PROGRAMFILES64\${FOLDER}"
SectionEnd
