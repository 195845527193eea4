// clang-format off
#include "app/win32/Win32.h"
// clang-format on
#include "app/win32/SettingsSheet.h"

#include <map>
#include <vector>

#include "app/SettingsFields.h"
#include "app/win32/resource.h"
#include "platform/IniProfile.h"
#include "platform/MessageBox.h"

namespace qv {

namespace {

// Places on a page, in pixels.
constexpr int kRow = 28, kLabelWidth = 168, kEditWidth = 300, kLeft = 10, kTop = 12;

struct TSheet {
  std::string File;
  // Every field's value while the sheet is open: the file's at first, then the pages' as the
  // user leaves them.
  std::map<std::string, std::string> Values;
  std::vector<::HWND> Pages;  // the pages made so far, in the order they were made
  bool Saved = false;
};

struct TPage {
  TSheet* Sheet;
  std::string Title;
};

std::string FieldName(const TSettingsField& F) { return std::string(F.Section) + "." + F.Key; }

// The fields of a page, with the identifier of each one's control.
std::vector<std::pair<const TSettingsField*, int>> PageFields(const std::string& Title) {
  std::vector<std::pair<const TSettingsField*, int>> fields;
  int id = IDC_FIRST_FIELD;
  for (const TSettingsField& f : SettingsFields()) {
    if (Title == f.Page) fields.emplace_back(&f, id);
    id += 2;  // the control, and its label
  }
  return fields;
}

void MakeControls(::HWND Page, const TPage& P) {
  const HFONT font = reinterpret_cast<HFONT>(SendMessageW(Page, WM_GETFONT, 0, 0));
  HINSTANCE instance = GetModuleHandleW(nullptr);
  auto make = [&](const wchar_t* Class, const std::string& Text, DWORD Style, int Id, int X, int Y,
                  int W, int H, DWORD ExStyle = 0) {
    ::HWND c = CreateWindowExW(ExStyle, Class, Wide(Text).c_str(), WS_CHILD | WS_VISIBLE | Style, X,
                               Y, W, H, Page, reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)),
                               instance, nullptr);
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return c;
  };
  int y = kTop;
  for (const auto& [field, id] : PageFields(P.Title)) {
    const std::string value = P.Sheet->Values[FieldName(*field)];
    switch (field->Kind) {
      case TFieldKind::Flag: {
        ::HWND box = make(L"BUTTON", field->Label, BS_AUTOCHECKBOX | WS_TABSTOP, id, kLeft, y,
                          kLabelWidth + kEditWidth, 20);
        SendMessageW(box, BM_SETCHECK, FlagValue(value, field->DefaultOn) ? BST_CHECKED : 0, 0);
        break;
      }
      case TFieldKind::Choice: {
        make(L"STATIC", field->Label, SS_LEFT, id + 1, kLeft, y + 3, kLabelWidth, 18);
        ::HWND combo = make(WC_COMBOBOXW, "", CBS_DROPDOWNLIST | WS_TABSTOP | WS_VSCROLL, id,
                            kLeft + kLabelWidth, y, kEditWidth, 200);
        int selected = 0, index = 0;
        for (const TSettingsChoice& c : field->Choices) {
          SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(c.Shown).c_str()));
          if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, value.c_str(), -1, c.Stored, -1) ==
              CSTR_EQUAL)
            selected = index;
          ++index;
        }
        SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
        break;
      }
      case TFieldKind::Text:
      case TFieldKind::Secret: {
        make(L"STATIC", field->Label, SS_LEFT, id + 1, kLeft, y + 3, kLabelWidth, 18);
        ::HWND edit = make(
            L"EDIT", value,
            ES_AUTOHSCROLL | WS_TABSTOP | (field->Kind == TFieldKind::Secret ? ES_PASSWORD : 0), id,
            kLeft + kLabelWidth, y, kEditWidth, 22, WS_EX_CLIENTEDGE);
        SendMessageW(edit, EM_SETCUEBANNER, TRUE,
                     reinterpret_cast<LPARAM>(Wide(field->Hint).c_str()));
        break;
      }
    }
    y += kRow;
  }
}

// The page's controls back into the sheet's values.
void Collect(::HWND Page) {
  const auto* p = reinterpret_cast<const TPage*>(GetWindowLongPtrW(Page, DWLP_USER));
  for (const auto& [field, id] : PageFields(p->Title)) {
    ::HWND c = GetDlgItem(Page, id);
    std::string value;
    switch (field->Kind) {
      case TFieldKind::Flag:
        value = SendMessageW(c, BM_GETCHECK, 0, 0) == BST_CHECKED ? "1" : "0";
        break;
      case TFieldKind::Choice: {
        const LRESULT i = SendMessageW(c, CB_GETCURSEL, 0, 0);
        if (i >= 0 && static_cast<size_t>(i) < field->Choices.size())
          value = field->Choices[static_cast<size_t>(i)].Stored;
        break;
      }
      case TFieldKind::Text:
        value = ControlText(c);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        break;
      case TFieldKind::Secret:
        value = ControlText(c);  // a password keeps its blanks
        break;
    }
    p->Sheet->Values[FieldName(*field)] = value;
  }
}

// OK: every page made so far gives its values, the first page to hear of it checks and writes
// them all, once; a value that cannot be used keeps the sheet open on it.
bool Apply(::HWND Page, TSheet& Sheet) {
  if (Sheet.Saved) return true;
  for (::HWND p : Sheet.Pages) Collect(p);
  if (Sheet.Values["tls.cert"].empty() != Sheet.Values["tls.key"].empty()) {
    ShowMessageBox(mbError, "这些设置无法使用，没有保存：\n证书和私钥要一起给出。");
    return false;
  }
  TSettingsValues values;
  for (const TSettingsField& f : SettingsFields()) {
    std::string value = Sheet.Values[FieldName(f)];
    // A flag left at its default is not written.
    if (f.Kind == TFieldKind::Flag && value == (f.DefaultOn ? "1" : "0")) {
      const std::string stored = TIniFile(Sheet.File).ReadString(f.Section, f.Key, "");
      if (stored.empty()) value.clear();
    }
    values.emplace_back(f.Section, f.Key, value);
  }
  try {
    if (const std::string problems = SaveSettingsValues(Sheet.File, values); !problems.empty()) {
      ShowMessageBox(mbError, "这些设置无法使用，没有保存：" + problems);
      return false;
    }
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
    return false;
  }
  (void)Page;
  Sheet.Saved = true;
  return true;
}

INT_PTR CALLBACK PageProc(::HWND Page, UINT Msg, WPARAM, LPARAM LParam) {
  switch (Msg) {
    case WM_INITDIALOG: {
      auto* p = reinterpret_cast<TPage*>(reinterpret_cast<PROPSHEETPAGEW*>(LParam)->lParam);
      SetWindowLongPtrW(Page, DWLP_USER, reinterpret_cast<LONG_PTR>(p));
      p->Sheet->Pages.push_back(Page);
      MakeControls(Page, *p);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* p = reinterpret_cast<TPage*>(GetWindowLongPtrW(Page, DWLP_USER));
      const auto* header = reinterpret_cast<const NMHDR*>(LParam);
      if (header->code == PSN_KILLACTIVE) {
        Collect(Page);
        SetWindowLongPtrW(Page, DWLP_MSGRESULT, FALSE);
        return TRUE;
      }
      if (header->code == PSN_APPLY) {
        SetWindowLongPtrW(Page, DWLP_MSGRESULT,
                          Apply(Page, *p->Sheet) ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

bool ShowSettingsSheet(uint64_t Owner, const std::string& SettingsFile,
                       const std::string& KnownServersFile) {
  (void)KnownServersFile;
  TSheet sheet;
  sheet.File = SettingsFile;
  const TIniFile ini(SettingsFile);
  std::vector<std::string> titles;
  for (const TSettingsField& f : SettingsFields()) {
    sheet.Values[FieldName(f)] = ini.ReadString(f.Section, f.Key, "");
    if (titles.empty() || titles.back() != f.Page) titles.push_back(f.Page);
  }
  std::vector<TPage> pages;
  for (const std::string& t : titles) pages.push_back({&sheet, t});
  std::vector<std::wstring> wideTitles;
  for (const std::string& t : titles) wideTitles.push_back(Wide(t));
  std::vector<HPROPSHEETPAGE> handles;
  for (size_t i = 0; i < pages.size(); ++i) {
    PROPSHEETPAGEW page{};
    page.dwSize = sizeof(page);
    page.dwFlags = PSP_USETITLE;
    page.hInstance = GetModuleHandleW(nullptr);
    page.pszTemplate = MAKEINTRESOURCEW(IDD_PAGE_SETTINGS);
    page.pszTitle = wideTitles[i].c_str();
    page.pfnDlgProc = PageProc;
    page.lParam = reinterpret_cast<LPARAM>(&pages[i]);
    handles.push_back(CreatePropertySheetPageW(&page));
  }
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof(header);
  header.dwFlags = PSH_NOAPPLYNOW | PSH_NOCONTEXTHELP;
  header.hwndParent = Native(Owner);
  header.hInstance = GetModuleHandleW(nullptr);
  const std::wstring caption = L"设置";
  header.pszCaption = caption.c_str();
  header.nPages = static_cast<UINT>(handles.size());
  header.phpage = handles.data();
  PropertySheetW(&header);
  return sheet.Saved;
}

}  // namespace qv
