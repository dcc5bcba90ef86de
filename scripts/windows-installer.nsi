; The per-user installer of the Windows program, built by
; scripts/package-windows.sh from its staging folder:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=<version> -DSTAGE=<staging folder>
;     -DOUTFILE=<setup.exe> -DDEFAULT_HOST=<host> -DFILES_NSH=<file list>
;     -DFILES_TXT=<the same list as text> -DICON=<varnu.ico>
;     -DSIZE_KB=<installed size> scripts/windows-installer.nsi
;
; It needs no administrator rights: the program goes into
; %LOCALAPPDATA%\Programs\Varnu, the shortcut into the user's Start menu and
; the uninstall entry under HKCU. A page asks for the service host, which is
; written into the installed assets\.env.release; "/S /HOST=host:port" does
; the same silently. An upgrade starts from the host installed before.
; The uninstaller removes exactly the files the installer put there (the list
; FILES_NSH names), the shortcut and the entry; the user's conversations,
; credentials and settings are left alone.
;
; An upgrade first removes the files the version installed before lists in
; its installed-files.txt, so nothing it shipped and this one does not is
; left behind. Files held open by the running program cannot be replaced:
; the installer then asks the user to close the program and retry, and a
; silent install ends with exit code 3 instead (closing the program for the
; user could lose a question being typed or an answer on its way).
; "/UPDATE=<process id>" is how the program runs its own update: the
; installer waits for that process to end, installs silently and starts the
; program again.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include nsDialogs.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include x64.nsh

!define APP_NAME "Vārnu"
!define PUBLISHER "Varnu"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnu"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Varnu"
BrandingText "${APP_NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var Host
Var HostField
Var UpdatePid

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
Page custom HostPage HostPageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\varnu.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP_NAME}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${APP_NAME} is uninstalled"
!define MUI_FINISHPAGE_TEXT "The program, its Start-menu shortcut and its entry are removed.$\r$\n$\r$\nYour conversations stay in $DOCUMENTS\chats, your sign-in tokens and the conversations' key in the Windows Credential Manager (varnu/...), and your settings in the registry under HKEY_CURRENT_USER\Software\Varnu. Installing ${APP_NAME} again finds them."
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

; The VARNU_HOST value of an .env file, or "" when it names none.
; Usage: Push <file>; Call ReadHost; Pop <host>
Function ReadHost
    Exch $0
    Push $1
    Push $2
    Push $3
    StrCpy $3 ""
    ClearErrors
    FileOpen $1 $0 r
    ${IfNot} ${Errors}
        ${Do}
            ClearErrors
            FileRead $1 $2
            ${If} ${Errors}
                ${Break}
            ${EndIf}
            ${If} $2 != ""
            ${AndIf} $2 != "$\n"
                ; Strip the line's end.
                ${DoWhile} $2 != ""
                    StrCpy $0 $2 1 -1
                    ${If} $0 == "$\n"
                    ${OrIf} $0 == "$\r"
                        StrCpy $2 $2 -1
                    ${Else}
                        ${Break}
                    ${EndIf}
                ${Loop}
                StrCpy $0 $2 11
                ${If} $0 == "VARNU_HOST="
                    StrCpy $3 $2 "" 11
                ${EndIf}
            ${EndIf}
        ${Loop}
        FileClose $1
    ${EndIf}
    StrCpy $0 $3
    Pop $3
    Pop $2
    Pop $1
    Exch $0
FunctionEnd

; Sets the error flag unless the text is a host name, optionally with
; ":port": not empty, and none of the characters that would make it a
; different address (a path, a user name, a query) or break the .env line.
; Usage: Push <host>; Call CheckHost
Function CheckHost
    Exch $0
    Push $1
    Push $2
    ClearErrors
    ${If} $0 == ""
        SetErrors
    ${EndIf}
    StrCpy $1 0
    ${Do}
        StrCpy $2 $0 1 $1
        ${If} $2 == ""
            ${Break}
        ${EndIf}
        ${If} $2 == " "
        ${OrIf} $2 == "$\t"
        ${OrIf} $2 == "/"
        ${OrIf} $2 == "\"
        ${OrIf} $2 == "@"
        ${OrIf} $2 == "?"
        ${OrIf} $2 == "#"
        ${OrIf} $2 == "="
        ${OrIf} $2 == '"'
            SetErrors
        ${EndIf}
        IntOp $1 $1 + 1
    ${Loop}
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

; The value of the /HOST= option in the command line, up to the next space
; (or, when quoted, the closing quote); the error flag when there is none.
; FileFunc's GetOptions is not used: it ends a value at the next "/", which
; would cut "host/path" down to "host" instead of refusing it.
; Usage: Push <parameters>; Call HostOption; Pop <host>
Function HostOption
    Exch $0
    Push $1
    Push $2
    Push $3
    StrCpy $3 ""
    StrCpy $1 0
    ${Do}
        StrCpy $2 $0 6 $1
        ${If} $2 == ""
            ; No /HOST= at all.
            Pop $3
            Pop $2
            Pop $1
            StrCpy $0 ""
            Exch $0
            SetErrors
            Return
        ${EndIf}
        ${If} $2 == "/HOST="
            ${If} $1 == 0
                ${Break}
            ${EndIf}
            IntOp $3 $1 - 1
            StrCpy $3 $0 1 $3
            ${If} $3 == " "
            ${OrIf} $3 == '"'
                ${Break}
            ${EndIf}
        ${EndIf}
        IntOp $1 $1 + 1
    ${Loop}
    IntOp $1 $1 + 6
    StrCpy $0 $0 "" $1
    StrCpy $2 $0 1
    StrCpy $3 " "
    ${If} $2 == '"'
        StrCpy $0 $0 "" 1
        StrCpy $3 '"'
    ${EndIf}
    StrCpy $1 0
    ${Do}
        StrCpy $2 $0 1 $1
        ${If} $2 == ""
        ${OrIf} $2 == $3
            ${Break}
        ${EndIf}
        IntOp $1 $1 + 1
    ${Loop}
    StrCpy $0 $0 $1
    Pop $3
    Pop $2
    Pop $1
    Exch $0
    ClearErrors
FunctionEnd

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_ICONSTOP "${APP_NAME} needs 64-bit Windows." /SD IDOK
        Abort
    ${EndIf}
    ; The host: the build's, else the one installed before, else /HOST=.
    StrCpy $Host "${DEFAULT_HOST}"
    Push "$INSTDIR\assets\.env.release"
    Call ReadHost
    Pop $0
    ${If} $0 != ""
        StrCpy $Host $0
    ${EndIf}
    ${GetParameters} $1
    Push $1
    Call HostOption
    Pop $0
    ${IfNot} ${Errors}
        StrCpy $Host $0
    ${EndIf}
    ; The running program asking for its update: wait for it to end.
    StrCpy $UpdatePid ""
    ClearErrors
    ${GetOptions} $1 "/UPDATE=" $0
    ${IfNot} ${Errors}
        IntOp $UpdatePid $0 + 0
        Call WaitForProgram
    ${EndIf}
FunctionEnd

; Waits up to a minute for the process $UpdatePid to end.
Function WaitForProgram
    ; SYNCHRONIZE access is all a wait needs.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i $UpdatePid) p .r0'
    ${If} $0 != 0
        System::Call 'kernel32::WaitForSingleObject(p r0, i 60000) i .r1'
        System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
FunctionEnd

; Sets the error flag while the installed program is running. Windows (and
; Wine) refuse to delete a running program's file; a program that is not
; running is removed here, as the installation replaces it next anyway.
; (Opening it for writing is no test: Wine allows that.)
Function CheckProgramRunning
    ${If} ${FileExists} "$INSTDIR\varnu.exe"
        Delete "$INSTDIR\varnu.exe"
    ${EndIf}
    ; Testing the error flag clears it: whether the file is still there is
    ; the answer.
    ClearErrors
    ${If} ${FileExists} "$INSTDIR\varnu.exe"
        SetErrors
    ${EndIf}
FunctionEnd

; Removes what the version installed before lists in installed-files.txt:
; files, then the folders that are left empty ("folder\" lines). Lines
; that would lead out of the installation folder are skipped.
Function RemoveFormerFiles
    ClearErrors
    FileOpen $0 "$INSTDIR\installed-files.txt" r
    ${If} ${Errors}
        Return
    ${EndIf}
    ${Do}
        ClearErrors
        FileRead $0 $1
        ${If} ${Errors}
            ${Break}
        ${EndIf}
        ${DoWhile} $1 != ""
            StrCpy $2 $1 1 -1
            ${If} $2 == "$\n"
            ${OrIf} $2 == "$\r"
                StrCpy $1 $1 -1
            ${Else}
                ${Break}
            ${EndIf}
        ${Loop}
        ${If} $1 == ""
            ${Continue}
        ${EndIf}
        Push $1
        Call IsInsideFolder
        ${If} ${Errors}
            ${Continue}
        ${EndIf}
        StrCpy $2 $1 1 -1
        ${If} $2 == "\"
            RMDir "$INSTDIR\$1"
        ${Else}
            Delete "$INSTDIR\$1"
        ${EndIf}
    ${Loop}
    FileClose $0
    Delete "$INSTDIR\installed-files.txt"
FunctionEnd

; Sets the error flag unless the relative path stays inside the folder:
; no drive or root, no "..", no "/" and no ":".
; Usage: Push <path>; Call IsInsideFolder
Function IsInsideFolder
    Exch $3
    Push $4
    Push $5
    ClearErrors
    StrCpy $4 $3 1
    ${If} $4 == "\"
        SetErrors
    ${EndIf}
    StrCpy $5 0
    ${Do}
        StrCpy $4 $3 1 $5
        ${If} $4 == ""
            ${Break}
        ${EndIf}
        ${If} $4 == ":"
        ${OrIf} $4 == "/"
            SetErrors
        ${EndIf}
        StrCpy $4 $3 2 $5
        ${If} $4 == ".."
            SetErrors
        ${EndIf}
        IntOp $5 $5 + 1
    ${Loop}
    Pop $5
    Pop $4
    Pop $3
FunctionEnd

Function HostPage
    !insertmacro MUI_HEADER_TEXT "Service host" "The service ${APP_NAME} talks to."
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateLabel} 0 0 100% 24u "Enter the service host, a host name with an optional :port (for example api.example.com:8443). It is written into assets\.env.release in the installation folder, where you can change it later."
    Pop $0
    ${NSD_CreateText} 0 30u 100% 12u "$Host"
    Pop $HostField
    nsDialogs::Show
FunctionEnd

Function HostPageLeave
    ${NSD_GetText} $HostField $0
    Push $0
    Call CheckHost
    ${If} ${Errors}
        MessageBox MB_ICONEXCLAMATION 'Enter a host name with an optional ":port", without spaces, slashes or "@".'
        Abort
    ${EndIf}
    StrCpy $Host $0
FunctionEnd

Section "Program"
    ; A host from /HOST= is checked here, before anything is written; the
    ; page checks what is typed into it. Aborting here gives exit code 2.
    Push $Host
    Call CheckHost
    ${If} ${Errors}
        MessageBox MB_ICONSTOP 'The service host "$Host" is not a host name with an optional ":port".' /SD IDOK
        SetErrorLevel 2
        Abort 'The service host "$Host" is not a host name with an optional ":port".'
    ${EndIf}

    ; Files held open by the running program cannot be replaced.
    ${Do}
        Call CheckProgramRunning
        ${IfNot} ${Errors}
            ${Break}
        ${EndIf}
        ${If} ${Silent}
        ${AndIf} $UpdatePid == ""
            SetErrorLevel 3
            Quit
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP_NAME} is running. Close it, then press Retry." IDRETRY retry
        SetErrorLevel 3
        Quit
        retry:
    ${Loop}

    ; What the version before shipped and this one does not goes.
    Call RemoveFormerFiles

    SetOutPath "$INSTDIR"
    File /r "${STAGE}/*"
    File "/oname=$INSTDIR\installed-files.txt" "${FILES_TXT}"

    ; The installed .env.release names the chosen host.
    FileOpen $0 "$INSTDIR\assets\.env.release" w
    ${If} ${Errors}
        Abort "Cannot write $INSTDIR\assets\.env.release"
    ${EndIf}
    FileWrite $0 "# Service host for this installation: a bare host name, optionally with a port.$\n"
    FileWrite $0 "VARNU_HOST=$Host$\n"
    FileClose $0
    DetailPrint "Service host: $Host"

    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\varnu.exe" "" "$INSTDIR\varnu.exe" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\varnu.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

    ${If} $UpdatePid != ""
        Exec '"$INSTDIR\varnu.exe"'
    ${EndIf}
SectionEnd

Section "Uninstall"
    !include "${FILES_NSH}"
    Delete "$INSTDIR\installed-files.txt"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${APP_NAME}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DetailPrint "Your conversations stay in $DOCUMENTS\chats, your credentials in the Windows Credential Manager."
SectionEnd
