/*
 * Builds the Qt settings dialog on four tabs (mail servers, clients, access, OAuth accounts) and
 * moves values between its controls and the settings file. Fields() is the one table pairing each
 * ini key with a setter and a getter: Load runs the setters at construction, and Save runs the
 * getters, checks the certificate pair and hands the list to SaveSettingsValues; the dialog closes
 * only when that succeeds. Accounts and known servers are outside that table: they are written at
 * once through TSettingsAccounts and TKnownServers, and their lists are read again after each
 * change.
 */
#include "app/SettingsDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <memory>
#include <utility>
#include <vector>

#include "app/FormLook.h"
#include "app/QtMessageBoxes.h"
#include "app/SettingsAccounts.h"
#include "app/SettingsFields.h"
#include "gateway/GatewaySettings.h"
#include "gateway/KnownServers.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"
#include "platform/MessageBox.h"
#include "platform/ShellOpen.h"

namespace qv {

namespace {

// S trims, so surrounding spaces never reach the file, account names or host:port keys.
QString Q(const std::string& Utf8) { return QString::fromStdString(Utf8); }
std::string S(const QString& Text) { return Text.trimmed().toStdString(); }

}  // namespace

TSettingsDialog::~TSettingsDialog() = default;

// CustomizeWindowHint limits the frame to the hints listed: a title and a close button.
TSettingsDialog::TSettingsDialog(std::string SettingsFile, std::string KnownServersFile,
                                 QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      FSettingsFile(std::move(SettingsFile)),
      FKnownServersFile(std::move(KnownServersFile)),
      FAccounts(FSettingsFile) {
  SetUpForm(*this, "设置", 520, 440);
  auto* tabs = new QTabWidget(this);

  // Towards the mail servers.
  auto* servers = new QWidget(tabs);
  auto* serverForm = new QFormLayout(servers);
  MailSrvTls = new QComboBox(servers);
  // The choices come from the shared mailsrvtls field: the shown text labels each item and the
  // stored value is its data, which Fields() looks up with findData.
  for (const TSettingsField& f : SettingsFields())
    if (std::string(f.Key) == "mailsrvtls")
      for (const TSettingsChoice& c : f.Choices)
        MailSrvTls->addItem(QString::fromUtf8(c.Shown), c.Stored);
  serverForm->addRow("连接邮件服务器：", MailSrvTls);
  // FileChooser returns the edit; its row widget (the parent) is what the form shows and what
  // follow enables.
  MailSrvCa = FileChooser(servers, "额外信任的 CA 证书（PEM）");
  serverForm->addRow("额外的 CA 证书：", MailSrvCa->parentWidget());
  Pinning = new QCheckBox("本地网络中证书无法验证的服务器：首次使用时信任并记住它的证书", servers);
  serverForm->addRow(Pinning);
  KnownServers = new QTreeWidget(servers);
  KnownServers->setColumnCount(2);
  KnownServers->setHeaderLabels({"已知服务器", "证书指纹（SHA-256）"});
  KnownServers->setRootIsDecorated(false);
  KnownServers->header()->setStretchLastSection(true);
  serverForm->addRow(KnownServers);
  Forget = new QPushButton("忘记所选服务器", servers);
  connect(Forget, &QPushButton::clicked, this, [this] { ForgetSelected(); });
  serverForm->addRow(Forget);
  tabs->addTab(servers, "邮件服务器");

  // Towards the clients.
  auto* clients = new QWidget(tabs);
  auto* clientForm = new QFormLayout(clients);
  ClientTls = new QCheckBox("向邮件客户端提供 TLS（STLS / STARTTLS）", clients);
  clientForm->addRow(ClientTls);
  TlsPort = new QLineEdit(clients);
  TlsPort->setPlaceholderText("不用");
  clientForm->addRow("TLS 专用端口（POP3S）：", TlsPort);
  MadeCertificate = new QRadioButton("使用为本机生成的证书", clients);
  OwnCertificate = new QRadioButton("使用以下证书和私钥：", clients);
  clientForm->addRow(MadeCertificate);
  clientForm->addRow(OwnCertificate);
  Cert = FileChooser(clients, "证书链（PEM）");
  Key = FileChooser(clients, "私钥（PEM）");
  clientForm->addRow("证书：", Cert->parentWidget());
  clientForm->addRow("私钥：", Key->parentWidget());
  // Example: TLS for clients off disables every control below it; on with the generated
  // certificate enables the port and both radios but leaves certificate and key disabled.
  auto follow = [this] {
    const bool own = OwnCertificate->isChecked() && ClientTls->isChecked();
    Cert->parentWidget()->setEnabled(own);
    Key->parentWidget()->setEnabled(own);
    for (QWidget* w : {static_cast<QWidget*>(TlsPort), static_cast<QWidget*>(MadeCertificate),
                       static_cast<QWidget*>(OwnCertificate)})
      w->setEnabled(ClientTls->isChecked());
  };
  connect(ClientTls, &QCheckBox::toggled, this, follow);
  // Choosing the generated certificate also toggles OwnCertificate, since the two radios are
  // exclusive within one parent, so watching one catches both.
  connect(OwnCertificate, &QRadioButton::toggled, this, follow);
  // Listeners beside the window's POP3 port: SMTP and IMAP, each on when it has a port.
  SmtpPort = new QLineEdit(clients);
  SmtpPort->setPlaceholderText("不监听；例如 1025");
  clientForm->addRow("SMTP 代理端口：", SmtpPort);
  ImapPort = new QLineEdit(clients);
  ImapPort->setPlaceholderText("不监听；例如 1143");
  clientForm->addRow("IMAP 代理端口：", ImapPort);
  tabs->addTab(clients, "客户端");

  // Who may use the gateway.
  auto* access = new QWidget(tabs);
  auto* accessForm = new QFormLayout(access);
  // The placeholder shows what an empty field means; Save writes no value for an empty field.
  auto edit = [access](const char* Placeholder) {
    auto* e = new QLineEdit(access);
    e->setPlaceholderText(QString::fromUtf8(Placeholder));
    return e;
  };
  Allow = edit("本机和本机所在的网络；例如 192.168.1.0/24, fd00::/8，或 any");
  AllowDest = edit("例如 *.example.org, 10.0.0.5:110");
  DenyDest = edit("例如 *.example.net:25");
  MaxPerAddress = edit("10");
  LoginTimeout = edit("60");
  IdleTimeout = edit("600");
  MailSrvTimeout = edit("60");
  Socks = edit("不用；例如 127.0.0.1:1080");
  SocksLevel = new QComboBox(access);
  // Index 0 is 5 and index 1 is 4A, the order the sockslevel setter depends on.
  SocksLevel->addItems({"5", "4A"});
  SocksUser = edit("");
  SocksPassword = edit("");
  SocksPassword->setEchoMode(QLineEdit::Password);
  accessForm->addRow("允许使用代理的客户端：", Allow);
  accessForm->addRow("另外允许的目标：", AllowDest);
  accessForm->addRow("禁止的目标：", DenyDest);
  accessForm->addRow("每个地址最多会话数：", MaxPerAddress);
  accessForm->addRow("登录期限（秒）：", LoginTimeout);
  accessForm->addRow("空闲期限（秒）：", IdleTimeout);
  accessForm->addRow("邮件服务器期限（秒）：", MailSrvTimeout);
  accessForm->addRow("SOCKS 代理：", Socks);
  accessForm->addRow("SOCKS 版本：", SocksLevel);
  accessForm->addRow("SOCKS 用户：", SocksUser);
  accessForm->addRow("SOCKS 密码：", SocksPassword);
  tabs->addTab(access, "访问控制");

  // OAuth accounts: logins the gateway makes with tokens for clients that only know a password.
  auto* accounts = new QWidget(tabs);
  auto* accountsLayout = new QVBoxLayout(accounts);
  auto* accountsNote = new QLabel(
      "邮件客户端以 用户#服务器 登录、用本地密码作密码时，代理用账户的 OAuth 令牌登录服务器。",
      accounts);
  accountsNote->setWordWrap(true);
  accountsLayout->addWidget(accountsNote);
  Accounts = new QTreeWidget(accounts);
  Accounts->setColumnCount(4);
  Accounts->setHeaderLabels({"账户", "用户", "服务器", "状态"});
  Accounts->setRootIsDecorated(false);
  accountsLayout->addWidget(Accounts);
  auto* accountButtons = new QHBoxLayout;
  auto* add = new QPushButton("添加…", accounts);
  auto* remove = new QPushButton("删除", accounts);
  auto* authorize = new QPushButton("授权…", accounts);
  for (QPushButton* b : {add, remove, authorize}) accountButtons->addWidget(b);
  accountButtons->addStretch();
  accountsLayout->addLayout(accountButtons);
  connect(add, &QPushButton::clicked, this, [this] { AskForAccount(); });
  connect(remove, &QPushButton::clicked, this, [this] {
    // Column 0 holds the account name.
    if (const QTreeWidgetItem* item = Accounts->currentItem()) RemoveAccount(S(item->text(0)));
  });
  connect(authorize, &QPushButton::clicked, this, [this] { AuthorizeSelected(); });
  tabs->addTab(accounts, "OAuth 账户");

  auto* note = new QLabel("更改在下次启动代理时生效。设置保存在 " + Q(FSettingsFile) +
                              "，控制台程序 quorvel-gateway 也读取它。",
                          this);
  note->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    // The dialog stays open with the entered values when Save refuses.
    if (Save()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs);
  layout->addWidget(note);
  layout->addWidget(buttons);

  // Load first, so follow sets enabled states from the loaded values and the radio Load chose.
  Load();
  follow();
}

QLineEdit* TSettingsDialog::FileChooser(QWidget* Parent, const QString& Caption) {
  auto* row = new QWidget(Parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* edit = new QLineEdit(row);
  auto* browse = new QPushButton("浏览…", row);
  layout->addWidget(edit, 1);
  layout->addWidget(browse);
  connect(browse, &QPushButton::clicked, this, [this, edit, Caption] {
    // The file dialog starts from the edit's current text; cancelling leaves the edit unchanged.
    const QString chosen = QFileDialog::getOpenFileName(this, Caption, edit->text());
    if (!chosen.isEmpty()) edit->setText(chosen);
  });
  return edit;
}

// Each entry is section, key, a setter that shows a stored text and a getter that gives the text
// to store.
std::vector<TSettingsDialog::TField> TSettingsDialog::Fields() {
  auto flag = FlagValue;
  // Trimmed is true unless asked otherwise; only the SOCKS user and password keep their spaces.
  auto text = [](QLineEdit* Edit, bool Trimmed = true) {
    return TField::TValue([=] { return Trimmed ? S(Edit->text()) : Edit->text().toStdString(); });
  };
  auto show = [](QLineEdit* Edit) {
    return TField::TShow([=](const std::string& V) { Edit->setText(Q(V)); });
  };
  auto own = [this] { return OwnCertificate->isChecked(); };
  return {
      {"tls", "mailsrvtls",
       [this](const std::string& V) {
         // An empty value means auto, and the lookup is lowercased, so AUTO finds auto; a value
         // with no match shows the first choice.
         const int mode = MailSrvTls->findData(Q(V.empty() ? "auto" : V).toLower());
         MailSrvTls->setCurrentIndex(mode < 0 ? 0 : mode);
       },
       [this] { return MailSrvTls->currentData().toString().toStdString(); }},
      {"tls", "mailsrvca", show(MailSrvCa), text(MailSrvCa)},
      {"tls", "pinning", [this, flag](const std::string& V) { Pinning->setChecked(flag(V, true)); },
       [this] { return std::string(Pinning->isChecked() ? "1" : "0"); }},
      {"tls", "clienttls",
       [this, flag](const std::string& V) { ClientTls->setChecked(flag(V, true)); },
       [this] { return std::string(ClientTls->isChecked() ? "1" : "0"); }},
      {"tls", "tlsport", show(TlsPort), text(TlsPort)},
      {"tls", "cert", show(Cert), [this, own] { return own() ? S(Cert->text()) : std::string(); }},
      {"tls", "key", show(Key), [this, own] { return own() ? S(Key->text()) : std::string(); }},
      {"gateway", "smtpport", show(SmtpPort), text(SmtpPort)},
      {"gateway", "imapport", show(ImapPort), text(ImapPort)},
      {"access", "allow", show(Allow), text(Allow)},
      {"access", "allowdest", show(AllowDest), text(AllowDest)},
      {"access", "denydest", show(DenyDest), text(DenyDest)},
      {"access", "maxperaddress", show(MaxPerAddress), text(MaxPerAddress)},
      {"access", "logintimeout", show(LoginTimeout), text(LoginTimeout)},
      {"access", "idletimeout", show(IdleTimeout), text(IdleTimeout)},
      {"access", "mailsrvtimeout", show(MailSrvTimeout), text(MailSrvTimeout)},
      {"access", "socks", show(Socks), text(Socks)},
      {"access", "sockslevel",
       [this](const std::string& V) {
         // Anything but 4A, in any case, shows as 5.
         SocksLevel->setCurrentIndex(Q(V).toUpper() == "4A" ? 1 : 0);
       },
       [this] { return S(SocksLevel->currentText()); }},
      {"access", "socksuser", show(SocksUser), text(SocksUser, false)},
      {"access", "sockspassword", show(SocksPassword), text(SocksPassword, false)},
  };
}

void TSettingsDialog::Load() {
  const TIniFile ini(FSettingsFile);
  // Missing keys read as empty; the flag setters pass true as the default. Afterwards the radio
  // follows the paths: own certificate when either is set.
  for (const TField& f : Fields()) f.Show(ini.ReadString(f.Section, f.Key, ""));
  (Cert->text().isEmpty() && Key->text().isEmpty() ? MadeCertificate : OwnCertificate)
      ->setChecked(true);
  LoadKnownServers();
  LoadAccounts();
}

void TSettingsDialog::LoadAccounts() {
  Accounts->clear();
  for (const TAccountRow& a : FAccounts.Accounts())
    Accounts->addTopLevelItem(
        new QTreeWidgetItem({Q(a.Name), Q(a.User), Q(a.Servers), Q(a.State)}));
  // Only the first three columns are fitted; the state column keeps the rest of the width.
  for (int c = 0; c < 3; ++c) Accounts->resizeColumnToContents(c);
}

bool TSettingsDialog::AddAccount(const std::string& Name,
                                 const std::vector<std::pair<std::string, std::string>>& Fields) {
  try {
    // Add returns the problems and writes nothing, or raises when the file cannot be written;
    // either case is shown and false keeps the add dialog open.
    if (const std::string problems = FAccounts.Add(Name, Fields); !problems.empty()) {
      ShowMessageBox(mbError, "这个账户无法使用，没有保存：" + problems);
      return false;
    }
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
    return false;
  }
  LoadAccounts();
  return true;
}

void TSettingsDialog::RemoveAccount(const std::string& Name) {
  try {
    FAccounts.Remove(Name);
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
  }
  // Reloaded even after a failure, so the list shows what the file now holds.
  LoadAccounts();
}

void TSettingsDialog::AskForAccount() {
  // A stack dialog; the reference captures below are used only while exec() runs, before the
  // locals go.
  QDialog ask(
      this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  ask.setWindowTitle("添加 OAuth 账户");
  auto* form = new QFormLayout(&ask);
  auto* name = new QLineEdit(&ask);
  form->addRow("账户名：", name);
  auto* provider = new QComboBox(&ask);
  for (const char* p : kProviders) provider->addItem(p);
  form->addRow("提供者：", provider);
  std::vector<std::pair<std::string, QLineEdit*>> edits;
  for (const auto& [key, label] : AccountKeys()) {
    auto* e = new QLineEdit(&ask);
    form->addRow(QString::fromUtf8(label) + "：", e);
    edits.emplace_back(key, e);
  }
  auto* mechanism = new QComboBox(&ask);
  for (const char* m : kMechanisms) mechanism->addItem(m);
  form->addRow("机制：", mechanism);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &ask);
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
  connect(buttons, &QDialogButtonBox::accepted, &ask, [&] {
    // Provider and mechanism first, then each AccountKeys entry in order; empty values are passed
    // and Add leaves them unwritten.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"provider", S(provider->currentText())}, {"mechanism", S(mechanism->currentText())}};
    for (const auto& [key, edit] : edits) fields.emplace_back(key, S(edit->text()));
    // Accepted only when added, so a refused account leaves the form filled for correction.
    if (AddAccount(S(name->text()), fields)) ask.accept();
  });
  ask.exec();
}

void TSettingsDialog::AuthorizeSelected() {
  const QTreeWidgetItem* item = Accounts->currentItem();
  if (!item) return;
  const std::string name = S(item->text(0));
  bool ok = false;
  const QString password =
      QInputDialog::getText(this, "授权 " + Q(name), "本地密码（邮件客户端将用它作为密码）：",
                            QLineEdit::Password, QString(), &ok);
  // A cancelled prompt or an empty password ends the flow without starting anything.
  if (!ok || password.isEmpty()) return;
  // The callback may come later, from a call posted after the token exchange.
  AuthorizeAccount(name, password.toStdString(), [this, name](const std::string& Failure) {
    if (Failure.empty())
      QMessageBox::information(this, kAppTitle, Q("账户 " + name + " 已授权。"));
    else
      ShowMessageBox(mbError, "账户 " + name + " 未能授权：" + Failure);
  });
}

void TSettingsDialog::AuthorizeAccount(const std::string& Name, const std::string& LocalPassword,
                                       std::function<void(const std::string& Failure)> Done) {
  FAccounts.Authorize(Name, LocalPassword, [this, Done](const std::string& Failure) {
    // The list is reloaded before Done, so its state column is current when the result box
    // appears.
    LoadAccounts();
    Done(Failure);
  });
}

void TSettingsDialog::LoadKnownServers() {
  KnownServers->clear();
  for (const TKnownServerRow& s : KnownServerRows(FKnownServersFile))
    KnownServers->addTopLevelItem(new QTreeWidgetItem({Q(s.HostPort), Q(s.Notes)}));
  KnownServers->resizeColumnToContents(0);
  // Forget is disabled when no server is known.
  Forget->setEnabled(KnownServers->topLevelItemCount() > 0);
}

void TSettingsDialog::ForgetSelected() {
  const QTreeWidgetItem* item = KnownServers->currentItem();
  if (!item) return;
  try {
    // A failure is shown and the list is reloaded either way.
    TKnownServers(FKnownServersFile).Forget(S(item->text(0)));
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
  }
  LoadKnownServers();
}

bool TSettingsDialog::Save() {
  const bool own = OwnCertificate->isChecked();
  TSettingsValues values;
  // Every value is collected first, the certificate and key as their getters give them.
  for (const TField& f : Fields()) values.emplace_back(f.Section, f.Key, f.Value());
  // An empty field is the setting's default: it is not written, and one written before goes.
  if (own && (Cert->text().trimmed().isEmpty() || Key->text().trimmed().isEmpty())) {
    ShowMessageBox(mbError, "这些设置无法使用，没有保存：\n证书和私钥要一起给出。");
    return false;
  }
  try {
    // A non-empty result lists the problems and keeps the dialog open; a raised write error is
    // shown the same way.
    if (const std::string problems = SaveSettingsValues(FSettingsFile, values); !problems.empty()) {
      ShowMessageBox(mbError, "这些设置无法使用，没有保存：" + problems);
      return false;
    }
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
    return false;
  }
  return true;
}

}  // namespace qv
