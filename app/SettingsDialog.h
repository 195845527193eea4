// Public header: the settings that have no control in the main window — TLS towards the mail
// servers and for the clients, the known servers, who may use the gateway — edited in a
// dialog and written to the settings file the console program reads too (sections [tls] and
// [access]). The gateway takes them at its next Start.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/SettingsAccounts.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace qv {

class TSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  TSettingsDialog(std::string SettingsFile, std::string KnownServersFile,
                  QWidget* Parent = nullptr);
  ~TSettingsDialog() override;

  // Checks every value by the rules the console program reads them by and writes them; on a
  // value it cannot use it says which and writes nothing. True when written.
  bool Save();

  // OAuth accounts: written to (or taken from) the settings file at once. Fields are the keys
  // of [account NAME]; a value that cannot be used is named and nothing is written.
  bool AddAccount(const std::string& Name,
                  const std::vector<std::pair<std::string, std::string>>& Fields);
  void RemoveAccount(const std::string& Name);
  // The consent flow of an account: the system browser opens the provider's page, the answer
  // comes to a loopback port of this dialog, the code becomes tokens kept sealed under
  // LocalPassword. Done tells how it ended ("" when authorised).
  void AuthorizeAccount(const std::string& Name, const std::string& LocalPassword,
                        std::function<void(const std::string& Failure)> Done);

  // The controls, for the tests.
  QComboBox* MailSrvTls;
  QLineEdit* MailSrvCa;
  QCheckBox* Pinning;
  QTreeWidget* KnownServers;
  QPushButton* Forget;
  QCheckBox* ClientTls;
  QLineEdit* TlsPort;
  QLineEdit* SmtpPort;
  QLineEdit* ImapPort;
  QRadioButton* MadeCertificate;
  QRadioButton* OwnCertificate;
  QLineEdit* Cert;
  QLineEdit* Key;
  QLineEdit* Allow;
  QLineEdit* AllowDest;
  QLineEdit* DenyDest;
  QLineEdit* MaxPerAddress;
  QLineEdit* LoginTimeout;
  QLineEdit* IdleTimeout;
  QLineEdit* MailSrvTimeout;
  QLineEdit* Socks;
  QComboBox* SocksLevel;
  QLineEdit* SocksUser;
  QLineEdit* SocksPassword;
  QTreeWidget* Accounts;  // name, user, servers, authorised or not

 private:
  // One setting of the dialog: its key, how its control shows a stored value ("" for none: the
  // default) and what it holds now ("" for the default). Load and Save walk the same list.
  struct TField {
    using TShow = std::function<void(const std::string&)>;
    using TValue = std::function<std::string()>;
    const char* Section;
    const char* Key;
    TShow Show;
    TValue Value;
  };
  std::vector<TField> Fields();
  void Load();
  void LoadKnownServers();
  void ForgetSelected();
  void LoadAccounts();
  void AskForAccount();
  void AuthorizeSelected();
  QLineEdit* FileChooser(QWidget* Parent, const QString& Caption);

  std::string FSettingsFile;
  std::string FKnownServersFile;
  // The accounts' operations; a consent under way ends with the dialog.
  TSettingsAccounts FAccounts;
};

}  // namespace qv
