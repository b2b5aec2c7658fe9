/*
 * Accepts connections for a listening socket and hands each one to a client object that the server
 * owns. Each client comes from ClientClass or is a plain TWSocketClient. TriggerSessionAvailable
 * makes the client, stores it in clients_ under a fresh serial, fires the create and connect
 * events, and then sends the banner or the busy banner. When a client's session closes, or it is
 * released, a FreeClient call is posted to the loop, and that call deletes the client. HasClient
 * checks both pointer and serial, so any handler may delete clients safely in between.
 */
#include "net/wsocket_server.h"

#include <unistd.h>

#include <algorithm>

namespace talvik {

// ====================================================================== TWSocketClient

TWSocketClient::TWSocketClient(TEventLoop& Loop) : TWSocket(Loop) {}

// Removing itself from clients_ is what lets the server's destructor loop end.
TWSocketClient::~TWSocketClient() {
  if (server_) server_->RemoveClient(this);
}

void TWSocketClient::StartConnection() {
  if (!Banner.empty()) SendStr(Banner + "\r\n");
}

// The peer is read once at adoption, so GetPeerAddr and GetPeerPort still answer during
// OnClientDisconnect, after the handle is gone.
void TWSocketClient::Dup(TSocket NewHandle) {
  TWSocket::Dup(NewHandle);
  if (state_ == wsConnected) {
    peer_addr_ = TWSocket::GetPeerAddr();
    peer_port_ = TWSocket::GetPeerPort();
  }
}

std::string TWSocketClient::GetPeerAddr() {
  return peer_addr_;
}

std::string TWSocketClient::GetPeerPort() {
  return peer_port_;
}

// closed_ makes sure the server is notified at most once, even though the base trigger runs on
// every call.
void TWSocketClient::TriggerSessionClosed(uint16_t Error) {
  if (!closed_) {
    closed_ = true;
    if (server_) server_->PostClientClosed(this);
  }
  TWSocket::TriggerSessionClosed(Error);
}

// With a server, deletion is deferred to a posted FreeClient with Notify false, so no
// OnClientDisconnect fires.
void TWSocketClient::Release() {
  if (!server_) {
    TWSocket::Release();
    return;
  }
  TCustomWSocketServer* server = server_;
  const uint64_t serial = serial_;
  server->PostToSelf([server, this, serial] { server->FreeClient(this, serial, false); });
}

// ====================================================================== TCustomWSocketServer

TCustomWSocketServer::TCustomWSocketServer(TEventLoop& Loop) : TWSocket(Loop) {}

TCustomWSocketServer::~TCustomWSocketServer() {
  while (!clients_.empty()) delete clients_.back();  // each removes itself
}

int TCustomWSocketServer::GetClientCount() const {
  return static_cast<int>(clients_.size());
}

TWSocketClient* TCustomWSocketServer::GetClient(int Index) const {
  if (Index < 0 || Index >= GetClientCount()) return nullptr;
  return clients_[static_cast<size_t>(Index)];
}

void TCustomWSocketServer::AddClient(TWSocketClient* Client) {
  clients_.push_back(Client);
}

void TCustomWSocketServer::RemoveClient(TWSocketClient* Client) {
  auto it = std::find(clients_.begin(), clients_.end(), Client);
  if (it != clients_.end()) clients_.erase(it);
}

// A new client allocated at a freed client's address would match by pointer alone; the serial
// check rejects it. Because of &&, serial_ is read only after the pointer is found.
bool TCustomWSocketServer::HasClient(const TWSocketClient* Client, uint64_t Serial) const {
  return std::find(clients_.begin(), clients_.end(), Client) != clients_.end() && Client->serial_ == Serial;
}

void TCustomWSocketServer::TriggerClientCreate(TWSocketClient* Client) {
  if (OnClientCreate) OnClientCreate(this, Client);
}

void TCustomWSocketServer::TriggerClientConnect(TWSocketClient* Client, uint16_t Error) {
  if (OnClientConnect) OnClientConnect(this, Client, Error);
}

void TCustomWSocketServer::TriggerClientDisconnect(TWSocketClient* Client, uint16_t Error) {
  if (OnClientDisconnect) OnClientDisconnect(this, Client, Error);
}

// client_number_ counts every attempt, including ones whose factory returns nothing. With Name
// "Srv", the third connection is named "SrvClient3".
void TCustomWSocketServer::TriggerSessionAvailable(uint16_t Error) {
  TWSocket::TriggerSessionAvailable(Error);
  if (Error != 0) return;
  ++client_number_;
  std::unique_ptr<TWSocketClient> made =
      ClientClass ? ClientClass(*this) : std::make_unique<TWSocketClient>(loop_);
  if (!made) {
    // No client object: take the connection off the queue and drop it, so the
    // listener does not report it again and again.
    TSocket h = Accept();
    if (h != INVALID_SOCKET) ::close(h);
    return;
  }
  TWSocketClient* client = made.release();
  client->server_ = this;
  client->serial_ = next_serial_++;
  const uint64_t serial = client->serial_;
  AddClient(client);
  TriggerClientCreate(client);
  // The OnClientCreate handler may already have deleted the client; the connection is then left
  // unaccepted.
  if (!HasClient(client, serial)) return;
  client->Name = Name + "Client" + std::to_string(client_number_);
  client->Banner = Banner;
  TSocket h = Accept();
  if (h == INVALID_SOCKET) return;
  client->Dup(h);
  TriggerClientConnect(client, Error);
  // The OnClientConnect handler may have freed or closed the client.
  if (!HasClient(client, serial) || client->State() != wsConnected) return;
  // The count already includes the new client: with MaxClients 2, the third client gets
  // BannerToBusy and is closed.
  if (MaxClients > 0 && GetClientCount() > MaxClients) {
    client->Banner = BannerToBusy;
    client->StartConnection();
    client->Close();
  } else {
    client->StartConnection();
  }
}

// Freeing from the loop lets the handler that caused the close return first.
void TCustomWSocketServer::PostClientClosed(TWSocketClient* Client) {
  const uint64_t serial = Client->serial_;
  PostToSelf([this, Client, serial] { FreeClient(Client, serial, true); });
}

void TCustomWSocketServer::FreeClient(TWSocketClient* Client, uint64_t Serial, bool Notify) {
  if (!HasClient(Client, Serial)) return;
  if (Notify) RunGuarded([&] { TriggerClientDisconnect(Client, 0); });
  // OnClientDisconnect may already have deleted the client, so it is checked again.
  if (HasClient(Client, Serial)) delete Client;
}

}  // namespace talvik
