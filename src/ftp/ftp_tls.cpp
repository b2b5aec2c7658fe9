// FTP over TLS: the TLS steps of the open step (explicit "AUTH TLS" and
// implicit TLS) and TLS on the data connections.
//
// Open step, explicit:  banner 220 -> AUTH TLS -> 234 -> handshake -> PBSZ 0 ->
//                       PROT P -> done.
// Open step, implicit:  handshake on connect -> banner 220 -> PBSZ 0 -> PROT P ->
//                       done.
// With ftpTlsIfOffered a server that refuses AUTH gets plain FTP, and one that
// refuses PBSZ/PROT plain data connections (the control connection stays
// protected). With ftpTlsRequired and ftpTlsImplicit each refusal ends the open
// step with its reply and closes the connection: no command, and so no user
// name or password, ever goes out in clear text.
// The reply to AUTH TLS is the last thing read in clear: bytes behind it in the
// same read are dropped, never taken as replies.
#include "ftp/ftp_client.h"

namespace talvik {

namespace {
std::string TlsSummary(const TWSocket& S) {
  std::string s = S.TlsVersion() + ", " + S.TlsCipher();
  if (S.TlsSessionReused()) s += ", session resumed";
  return s;
}
}  // namespace

void TSecureCustomFtpCli::PrepareControlTls() {
  tls_step_ = tlsStepNone;
  data_tls_ = false;
  control_cert_sha256_.clear();
  if (TlsMode != ftpTlsNone && !TlsContext) TlsContext = std::make_shared<TTlsContext>();
  control_socket_->TlsContext = TlsContext;
  control_socket_->TlsOnConnect = TlsMode == ftpTlsImplicit;
  // The certificate names the host the person asked for, not its address.
  control_socket_->TlsServerName = connection_type_ == ftpProxy ? ProxyServer : HostName;
  control_socket_->TlsSessionData.clear();
  control_socket_->OnTlsVerify = OnTlsVerify;
  control_socket_->OnTlsDone = [this](TCustomWSocket*, uint16_t e) { ControlTlsDone(e); };
}

bool TSecureCustomFtpCli::StartLoginTls() {
  switch (TlsMode) {
    case ftpTlsNone:
      return false;
    case ftpTlsImplicit:
      tls_step_ = tlsStepPbsz;
      SendCommand("PBSZ 0");
      return true;
    case ftpTlsIfOffered:
    case ftpTlsRequired:
      if (control_socket_->TlsActive()) return false;
      tls_step_ = tlsStepAuth;
      SendCommand("AUTH TLS");
      return true;
  }
  return false;
}

void TSecureCustomFtpCli::BannerDone() {
  tls_step_ = tlsStepNone;
  SetState(ftpConnected);
  if (OnSessionConnected) OnSessionConnected(this, 0);
  TriggerRequestDone(0);
}

void TSecureCustomFtpCli::TlsLoginFailed(int Code, const std::string& Line) {
  tls_step_ = tlsStepNone;
  last_response_ = Line;
  status_code_ = Code;
  request_result_ = Code;
  SetErrorMessage();
  TriggerDisplay("! " + Line);
  // The close ends the request with this result.
  if (control_socket_->State() != wsClosed) {
    control_socket_->Close();
  } else {
    TriggerRequestDone(Code);
  }
}

void TSecureCustomFtpCli::TlsStepReply() {
  const int code = status_code_;
  switch (tls_step_) {
    case tlsStepAuth:
      if (code == 234) {
        tls_step_ = tlsStepHandshake;
        receive_len_ = 0;  // nothing that came in clear behind the reply counts
        discard_to_line_end_ = false;
        if (!control_socket_->StartTls()) TlsLoginFailed(500, "500 TLS could not be started");
        return;
      }
      if (TlsMode == ftpTlsIfOffered) {
        TriggerDisplay("! The server offers no TLS: going on without");
        BannerDone();
        return;
      }
      TlsLoginFailed(code < 400 ? 534 : code,
                     "534 TLS required, but the server does not offer it (" + last_response_ + ")");
      return;
    case tlsStepPbsz:
    case tlsStepProt:
      if (code >= 200 && code < 300) {
        if (tls_step_ == tlsStepPbsz) {
          tls_step_ = tlsStepProt;
          SendCommand("PROT P");
          return;
        }
        data_tls_ = true;
        BannerDone();
        return;
      }
      if (TlsMode == ftpTlsIfOffered) {
        TriggerDisplay("! The server refuses protected data connections: data goes in clear text");
        BannerDone();
        return;
      }
      TlsLoginFailed(
          code < 400 ? 534 : code,
          "534 TLS required, but the server refuses protected data connections (" + last_response_ + ")");
      return;
    case tlsStepHandshake:
    case tlsStepNone:
      return;
  }
}

void TSecureCustomFtpCli::ControlTlsDone(uint16_t Error) {
  if (tls_step_ != tlsStepHandshake) return;
  if (Error != 0) {
    // The socket closes after this; its close ends the request with this result.
    tls_step_ = tlsStepNone;
    last_response_ =
        "500 TLS: " + control_socket_->TlsErrorText() + " (Winsock error #" + std::to_string(Error) + ")";
    status_code_ = 500;
    request_result_ = 500;
    SetErrorMessage();
    TriggerDisplay("! " + last_response_);
    return;
  }
  control_cert_sha256_ = control_socket_->TlsPeerCert().Sha256;
  TriggerDisplay("! TLS: " + TlsSummary(*control_socket_));
  tls_step_ = tlsStepPbsz;
  SendCommand("PBSZ 0");
}

bool TSecureCustomFtpCli::StartDataTls(bool Upload) {
  if (!data_tls_) return false;
  data_socket_->TlsContext = control_socket_->TlsContext;
  data_socket_->TlsOnConnect = false;
  data_socket_->TlsServerName = control_socket_->TlsServerName;
  // Servers that require session reuse know the data connection by it.
  data_socket_->TlsSessionData = control_socket_->TlsExportSession();
  // A data connection must show the certificate the control connection
  // accepted, and nothing else, even one that verifies: the data goes to the
  // peer the person (or the trust store) accepted, never to another.
  data_socket_->OnTlsVerify = [this](TCustomWSocket*, const TTlsCertInfo& Cert, bool& Accept) {
    Accept = !control_cert_sha256_.empty() && Cert.Sha256 == control_cert_sha256_;
    xfer_.data_cert_mismatch = !Accept;
  };
  data_socket_->OnTlsDone = [this, Upload](TCustomWSocket*, uint16_t e) { DataTlsDone(e, Upload); };
  if (!data_socket_->StartTls()) {
    xfer_.failed_locally = true;
    xfer_.local_failure_text = "426 TLS on the data connection could not be started";
    CloseDataSocket();
  }
  return true;
}

void TSecureCustomFtpCli::NoteDataTlsFailure(int Error) {
  if (!xfer_.running || xfer_.data_tls_failed || Error < WSATLS_HANDSHAKE || Error > WSATLS_CLOSED) return;
  const std::string text = "TLS on the data connection failed: " + data_socket_->TlsErrorText();
  TriggerDisplay("! " + text);
  xfer_.data_tls_failed = true;
  xfer_.failed_locally = true;
  xfer_.local_failure_text = "426 " + text;
  if (error_message_.empty()) error_message_ = xfer_.local_failure_text;
}

void TSecureCustomFtpCli::DataTlsDone(uint16_t Error, bool Upload) {
  if (Error != 0) {
    // The data socket closes after this: its close handler ends the transfer,
    // which fails with this text (or the server's failing reply) whatever the
    // server answers; the reason stays the error message.
    const std::string text =
        "TLS on the data connection failed: " +
        (xfer_.data_cert_mismatch ? std::string("the server showed another certificate than on the control "
                                                "connection (SHA-256 ") +
                                        data_socket_->TlsPeerCert().Sha256 + ")"
                                  : data_socket_->TlsErrorText());
    TriggerDisplay("! " + text);
    xfer_.data_tls_failed = true;
    xfer_.failed_locally = true;
    xfer_.local_failure_text = "426 " + text;
    if (error_message_.empty()) error_message_ = xfer_.local_failure_text;
    return;
  }
  TriggerDisplay("! Data connection TLS: " + TlsSummary(*data_socket_));
  if (!Upload) return;
  xfer_.put_session_opened = true;
  if (xfer_.stor_answer_rcvd && (Passive || start_time_ == 0)) PostSendData();
}

}  // namespace talvik
