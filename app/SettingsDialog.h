// Public header: the settings that have no control in the main window — TLS towards the mail
// servers and for the clients, the known servers, who may use the gateway — edited in a
// dialog and written to the settings file the console program reads too (sections [tls] and
// [access]). The gateway takes them at its next Start.
#pragma once

#include <QDialog>

#include <string>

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
  TSettingsDialog(std::string SettingsFile, std::string KnownServersFile, QWidget* Parent = nullptr);

  // Checks every value by the rules the console program reads them by and writes them; on a
  // value it cannot use it says which and writes nothing. True when written.
  bool Save();

  // The controls, for the tests.
  QComboBox* MailSrvTls;
  QLineEdit* MailSrvCa;
  QCheckBox* Pinning;
  QTreeWidget* KnownServers;
  QPushButton* Forget;
  QCheckBox* ClientTls;
  QLineEdit* TlsPort;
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

 private:
  void Load();
  void LoadKnownServers();
  void ForgetSelected();
  QLineEdit* FileChooser(QWidget* Parent, const QString& Caption);

  std::string FSettingsFile;
  std::string FKnownServersFile;
};

}  // namespace qv
