#include "app/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <utility>
#include <vector>

#include "app/FormLook.h"
#include "app/QtMessageBoxes.h"
#include "gateway/GatewaySettings.h"
#include "gateway/KnownServers.h"
#include "platform/IniProfile.h"
#include "platform/MessageBox.h"

namespace qv {

namespace {

QString Q(const std::string& Utf8) { return QString::fromStdString(Utf8); }
std::string S(const QString& Text) { return Text.trimmed().toStdString(); }

// The choices of a combo box: what it shows and what the file stores.
const std::pair<const char*, const char*> kMailSrvTls[] = {
    {"自动：服务器支持就用 TLS", "auto"}, {"必须：没有 TLS 不登录", "require"}, {"关闭：只用明文", "off"}};

}  // namespace

TSettingsDialog::TSettingsDialog(std::string SettingsFile, std::string KnownServersFile, QWidget* Parent)
    : QDialog(Parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FSettingsFile(std::move(SettingsFile)),
      FKnownServersFile(std::move(KnownServersFile)) {
  SetUpForm(*this, "设置", 520, 440);
  auto* tabs = new QTabWidget(this);

  // Towards the mail servers.
  auto* servers = new QWidget(tabs);
  auto* serverForm = new QFormLayout(servers);
  MailSrvTls = new QComboBox(servers);
  for (const auto& [shown, stored] : kMailSrvTls) MailSrvTls->addItem(QString::fromUtf8(shown), stored);
  serverForm->addRow("连接邮件服务器：", MailSrvTls);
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
  auto follow = [this] {
    const bool own = OwnCertificate->isChecked() && ClientTls->isChecked();
    Cert->parentWidget()->setEnabled(own);
    Key->parentWidget()->setEnabled(own);
    for (QWidget* w : {static_cast<QWidget*>(TlsPort), static_cast<QWidget*>(MadeCertificate),
                       static_cast<QWidget*>(OwnCertificate)})
      w->setEnabled(ClientTls->isChecked());
  };
  connect(ClientTls, &QCheckBox::toggled, this, follow);
  connect(OwnCertificate, &QRadioButton::toggled, this, follow);
  tabs->addTab(clients, "客户端");

  // Who may use the gateway.
  auto* access = new QWidget(tabs);
  auto* accessForm = new QFormLayout(access);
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

  auto* note = new QLabel("更改在下次启动代理时生效。设置保存在 " + Q(FSettingsFile) + "，控制台程序 quorvel-gateway 也读取它。", this);
  note->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (Save()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs);
  layout->addWidget(note);
  layout->addWidget(buttons);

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
    const QString chosen = QFileDialog::getOpenFileName(this, Caption, edit->text());
    if (!chosen.isEmpty()) edit->setText(chosen);
  });
  return edit;
}

void TSettingsDialog::Load() {
  const TIniFile ini(FSettingsFile);
  auto read = [&](const char* Section, const char* Key, const char* Default) {
    return Q(ini.ReadString(Section, Key, Default));
  };
  const int mode = MailSrvTls->findData(read("tls", "mailsrvtls", "auto").toLower());
  MailSrvTls->setCurrentIndex(mode < 0 ? 0 : mode);
  MailSrvCa->setText(read("tls", "mailsrvca", ""));
  Pinning->setChecked((ini.ReadInteger("tls", "pinning", 1) & 0xFF) != 0);
  ClientTls->setChecked((ini.ReadInteger("tls", "clienttls", 1) & 0xFF) != 0);
  TlsPort->setText(read("tls", "tlsport", ""));
  Cert->setText(read("tls", "cert", ""));
  Key->setText(read("tls", "key", ""));
  (Cert->text().isEmpty() && Key->text().isEmpty() ? MadeCertificate : OwnCertificate)->setChecked(true);
  const std::pair<QLineEdit*, const char*> accessKeys[] = {
      {Allow, "allow"},           {AllowDest, "allowdest"},     {DenyDest, "denydest"},
      {MaxPerAddress, "maxperaddress"}, {LoginTimeout, "logintimeout"}, {IdleTimeout, "idletimeout"},
      {MailSrvTimeout, "mailsrvtimeout"}, {Socks, "socks"},      {SocksUser, "socksuser"},
      {SocksPassword, "sockspassword"}};
  for (const auto& [edit, key] : accessKeys) edit->setText(read("access", key, ""));
  SocksLevel->setCurrentIndex(read("access", "sockslevel", "5").toUpper() == "4A" ? 1 : 0);
  LoadKnownServers();
}

void TSettingsDialog::LoadKnownServers() {
  KnownServers->clear();
  for (const TKnownServers::TServer& s : TKnownServers(FKnownServersFile).Servers()) {
    QString pin = s.Pin.empty() ? QStringLiteral("（没有记住证书）") : Q(s.Pin);
    if (s.ImplicitTls) pin += QStringLiteral("  [一开始就用 TLS]");
    KnownServers->addTopLevelItem(new QTreeWidgetItem({Q(s.HostPort), pin}));
  }
  KnownServers->resizeColumnToContents(0);
  Forget->setEnabled(KnownServers->topLevelItemCount() > 0);
}

void TSettingsDialog::ForgetSelected() {
  const QTreeWidgetItem* item = KnownServers->currentItem();
  if (!item) return;
  try {
    TKnownServers(FKnownServersFile).Forget(S(item->text(0)));
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
  }
  LoadKnownServers();
}

bool TSettingsDialog::Save() {
  const bool own = OwnCertificate->isChecked();
  const std::vector<std::tuple<const char*, const char*, std::string>> values = {
      {"tls", "mailsrvtls", MailSrvTls->currentData().toString().toStdString()},
      {"tls", "mailsrvca", S(MailSrvCa->text())},
      {"tls", "pinning", Pinning->isChecked() ? "1" : "0"},
      {"tls", "clienttls", ClientTls->isChecked() ? "1" : "0"},
      {"tls", "tlsport", S(TlsPort->text())},
      {"tls", "cert", own ? S(Cert->text()) : ""},
      {"tls", "key", own ? S(Key->text()) : ""},
      {"access", "allow", S(Allow->text())},
      {"access", "allowdest", S(AllowDest->text())},
      {"access", "denydest", S(DenyDest->text())},
      {"access", "maxperaddress", S(MaxPerAddress->text())},
      {"access", "logintimeout", S(LoginTimeout->text())},
      {"access", "idletimeout", S(IdleTimeout->text())},
      {"access", "mailsrvtimeout", S(MailSrvTimeout->text())},
      {"access", "socks", S(Socks->text())},
      {"access", "sockslevel", S(SocksLevel->currentText())},
      {"access", "socksuser", SocksUser->text().toStdString()},
      {"access", "sockspassword", SocksPassword->text().toStdString()},
  };
  // An empty field is the setting's default: it is not written, and one written before goes.
  std::string problems;
  for (const auto& [section, key, value] : values)
    if (!value.empty())
      if (const std::string refusal = CheckSettingValue(section, key, value); !refusal.empty())
        problems += "\n" + refusal;
  if (own && (Cert->text().trimmed().isEmpty() || Key->text().trimmed().isEmpty()))
    problems += "\n证书和私钥要一起给出。";
  if (!problems.empty()) {
    ShowMessageBox(mbError, "这些设置无法使用，没有保存：" + problems);
    return false;
  }
  try {
    TIniFile ini(FSettingsFile);
    for (const auto& [section, key, value] : values) {
      const std::string stored = ini.ReadString(section, key, "");
      if (value != stored && !(value.empty() && stored.empty())) ini.WriteString(section, key, value);
    }
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
    return false;
  }
  return true;
}

}  // namespace qv
