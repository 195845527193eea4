; The Windows installer, built on Debian by makensis (scripts/package-windows.sh).
; makensis -DVERSION=2.0.0 -DSTAGE=<the programs, the guide and the icon> -DOUTFILE=<setup.exe>
;
; For the user who runs it (the default): into %LOCALAPPDATA%\Programs\Quorvel, with the
; user's Start menu and Add/Remove Programs entry; no administrator rights.
; For all users (/ALLUSERS, an administrator's): into Program Files, the machine's Start menu
; and entry, and, when chosen (/SERVICE, or on the components page), the gateway as a service.
; /S installs and uninstalls without a question. The uninstaller removes everything it
; installed and the program's own files beside it; the user's settings stay.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!define PRODUCT "Quorvel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define MAIN_CLASS "QuorvelMain"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quorvel"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "© 2026 Quorvel 团队"

Var AllUsers

!define MUI_ICON "${STAGE}\quorvelapp.ico"
!define MUI_UNICON "${STAGE}\quorvelapp.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\quorvelapp.exe"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; The registry root of this installation: the user's, or the machine's for all users.
!macro Root
  ${If} $AllUsers == 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
!macroend

; Files of the running window cannot be replaced or removed: it is asked to be closed first.
!macro WindowMustBeClosed
  FindWindow $0 "${MAIN_CLASS}"
  ${If} $0 != 0
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "Quorvel 控制窗口正在运行，请先退出它再继续。" /SD IDCANCEL IDOK +2
    Abort
    FindWindow $0 "${MAIN_CLASS}"
    StrCmp $0 0 +2
    Abort
  ${EndIf}
!macroend

Section "Quorvel 控制窗口和网关" SecPrograms
  SectionIn RO
  !insertmacro WindowMustBeClosed
  SetOutPath "$INSTDIR"
  File "${STAGE}\quorvelapp.exe"
  File "${STAGE}\quorvel-gateway.exe"
  File "${STAGE}\quorvelapp.chm"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} $AllUsers == 1
    StrCpy $1 HKLM
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /ALLUSERS'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /ALLUSERS /S'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quorvel 团队"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvelapp.exe"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${Else}
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quorvel 团队"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvelapp.exe"
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  ${If} $AllUsers == 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  ${Else}
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ${EndIf}
SectionEnd

Section "开始菜单快捷方式" SecStartMenu
  CreateDirectory "$SMPROGRAMS\Quorvel"
  CreateShortcut "$SMPROGRAMS\Quorvel\Quorvel.lnk" "$INSTDIR\quorvelapp.exe"
  CreateShortcut "$SMPROGRAMS\Quorvel\Quorvel 使用帮助.lnk" "$INSTDIR\quorvelapp.chm"
  CreateShortcut "$SMPROGRAMS\Quorvel\卸载 Quorvel.lnk" "$INSTDIR\uninstall.exe"
SectionEnd

; The gateway as a service of the machine (started with it, under the local service account):
; for all users only, as a service is the machine's.
Section /o "网关服务（所有用户，需要管理员权限）" SecService
  ExecWait '"$INSTDIR\quorvel-gateway.exe" --install-service' $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "网关服务未能安装（退出码 $0）。" /SD IDOK
    Abort
  ${EndIf}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "Service" 1
  ExecWait '"$SYSDIR\sc.exe" start QuorvelGateway'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPrograms} "控制窗口 quorvelapp、控制台网关 quorvel-gateway 和使用帮助。"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecStartMenu} "在开始菜单中放入 Quorvel、使用帮助和卸载的快捷方式。"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} "把网关安装为随 Windows 启动的服务 QuorvelGateway；设置在 %ProgramData%\Quorvel\gateway.ini。"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  ${GetParameters} $R0
  StrCpy $AllUsers 0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    UserInfo::GetAccountType
    Pop $R2
    ${If} $R2 != "Admin"
      MessageBox MB_OK|MB_ICONSTOP "为所有用户安装需要管理员权限。" /SD IDOK
      SetErrorLevel 740
      Quit
    ${EndIf}
    StrCpy $AllUsers 1
    ; /D= chooses the folder itself.
    ${If} $INSTDIR == "$LOCALAPPDATA\Programs\Quorvel"
      StrCpy $INSTDIR "$PROGRAMFILES64\Quorvel"
    ${EndIf}
  ${EndIf}
  !insertmacro Root
  ${If} $AllUsers == 1
    ClearErrors
    ${GetOptions} $R0 "/SERVICE" $R1
    ${IfNot} ${Errors}
      SectionSetFlags ${SecService} ${SF_SELECTED}
    ${EndIf}
  ${Else}
    ; A user's installation cannot install a service: offered, but not to be chosen.
    SectionSetFlags ${SecService} ${SF_RO}
  ${EndIf}
FunctionEnd

Function un.onInit
  ${GetParameters} $R0
  StrCpy $AllUsers 0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${EndIf}
  !insertmacro Root
FunctionEnd

Section "Uninstall"
  !insertmacro WindowMustBeClosed
  ${If} $AllUsers == 1
    ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "Service"
    ${If} $0 == 1
      ExecWait '"$INSTDIR\quorvel-gateway.exe" --uninstall-service'
    ${EndIf}
  ${EndIf}
  Delete "$INSTDIR\quorvelapp.exe"
  Delete "$INSTDIR\quorvel-gateway.exe"
  Delete "$INSTDIR\quorvelapp.chm"
  ; The connection log the window keeps beside itself belongs to the program's folder; the
  ; user's settings, known servers, tokens and the log kept in the user's folder stay.
  Delete "$INSTDIR\quorveltrail.ini"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Quorvel\Quorvel.lnk"
  Delete "$SMPROGRAMS\Quorvel\Quorvel 使用帮助.lnk"
  Delete "$SMPROGRAMS\Quorvel\卸载 Quorvel.lnk"
  RMDir "$SMPROGRAMS\Quorvel"
  ; The window's start with Windows points at the program that is going.
  ReadRegStr $0 HKCU "${RUN_KEY}" "quorvelapp"
  ${If} $0 == '"$INSTDIR\quorvelapp.exe"'
  ${OrIf} $0 == "$INSTDIR\quorvelapp.exe"
    DeleteRegValue HKCU "${RUN_KEY}" "quorvelapp"
  ${EndIf}
  ${If} $AllUsers == 1
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${Else}
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
SectionEnd
