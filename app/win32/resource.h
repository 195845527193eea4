// The identifiers of the Windows window's resources, shared by quorvelapp.rc and the code.
#pragma once

#define IDI_PROGRAM 1
#define IDI_START 11
#define IDI_STOP 12
#define IDI_HELP 13
#define IDI_ABOUT 14
#define IDI_HOME 15
#define IDI_SETTINGS 16
#define IDI_CLEAR 17
#define IDB_PRODUCT 21
#define IDB_EMBLEM 22

#define IDD_MAIN 100
#define IDD_ABOUT 200
#define IDD_PAGE_SETTINGS 300
#define IDD_ACCOUNT 301
#define IDD_PASSWORD 302
#define IDM_TRAY 400

// The main window's controls, top to bottom, and the tool rows' commands.
#define IDC_TOOLS 1001
#define IDC_LABEL10 1010
#define IDC_EDIT3 1011
#define IDC_LABEL1 1012
#define IDC_EDIT2 1013
#define IDC_LABEL3 1014
#define IDC_IPEDIT 1015
#define IDC_CHECKBOX3 1020
#define IDC_AUTORUN 1021
#define IDC_AUTOMIN 1022
#define IDC_CLEARTOOL 1023
#define IDC_PANEL4 1030
#define IDC_MEMO1 1031
#define IDC_STATUSBAR1 1040
#define ID_START 2001
#define ID_STOP 2002
#define ID_HELP 2003
#define ID_ABOUT 2004
#define ID_HOME 2005
#define ID_SETTINGS 2006
#define ID_CLEARLOG 2007
// The tray menu's.
#define ID_TRAY_SHOW 2101
#define ID_TRAY_STARTSTOP 2102
#define ID_TRAY_SETTINGS 2103
#define ID_TRAY_ABOUT 2104
#define ID_TRAY_EXIT 2105

// The about box's.
#define IDC_PROGRAMICON 3001
#define IDC_PRODUCTNAME 3002
#define IDC_IMAGE1 3003
#define IDC_LINK2 3004
#define IDC_LINK5 3005
#define IDC_LINK3 3006

// The settings pages' (each key of the settings file that a page shows has one, and its label
// the next), the known servers' and the accounts' lists and buttons, the account's fields.
#define IDC_FIRST_FIELD 4000
#define IDC_KNOWN 4200
#define IDC_FORGET 4201
#define IDC_ACCOUNTS 4210
#define IDC_ADD 4211
#define IDC_REMOVE 4212
#define IDC_AUTHORIZE 4213
#define IDC_ACCOUNT_FIRST 4300
#define IDC_PASSWORD 4400
