// A listening socket that accepts every waiting client into a client object of a
// configurable class, greets it with a banner line, refuses clients beyond
// MaxClients with the busy banner, and frees each client after its connection
// ended.
//
// Events, in order for one client: OnClientCreate (object made, no connection
// yet), OnClientConnect (connection adopted), ... the client's own events ...,
// OnClientDisconnect (from a later turn of the loop, after the client's
// OnSessionClosed and after the handler that caused the close returned). The
// client is valid during OnClientDisconnect and freed right after it; its peer
// address and port stay readable until then.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/wsocket.h"

namespace talvik {

class TCustomWSocketServer;

class TWSocketClient : public TWSocket {
 public:
  explicit TWSocketClient(TEventLoop& Loop);
  ~TWSocketClient() override;

  std::string Banner;
  TCustomWSocketServer* Server() const { return server_; }
  // Sends Banner and CR LF when Banner is not empty.
  virtual void StartConnection();

  void Dup(TSocket NewHandle) override;
  std::string GetPeerAddr() override;
  std::string GetPeerPort() override;
  void TriggerSessionClosed(uint16_t Error) override;
  // A client belongs to its server: Release hands it back to the server, which
  // frees it from the loop.
  void Release() override;

 private:
  friend class TCustomWSocketServer;
  TCustomWSocketServer* server_ = nullptr;
  uint64_t serial_ = 0;
  std::string peer_addr_;
  std::string peer_port_;
  bool closed_ = false;
};

class TCustomWSocketServer : public TWSocket {
 public:
  // Makes the client object for each accepted connection (the client class).
  using TClientFactory = std::function<std::unique_ptr<TWSocketClient>(TCustomWSocketServer& Server)>;
  using TClientEvent = std::function<void(TCustomWSocketServer* Sender, TWSocketClient* Client)>;
  using TClientErrorEvent =
      std::function<void(TCustomWSocketServer* Sender, TWSocketClient* Client, uint16_t Error)>;

  explicit TCustomWSocketServer(TEventLoop& Loop);
  ~TCustomWSocketServer() override;

  std::string Banner = "Welcome to TcpSrv";
  std::string BannerToBusy = "Sorry, too many clients";
  int32_t MaxClients = 0;      // 0 or less: no limit
  TClientFactory ClientClass;  // empty: plain TWSocketClient
  TClientEvent OnClientCreate;
  TClientErrorEvent OnClientConnect;
  TClientErrorEvent OnClientDisconnect;

  virtual int GetClientCount() const;
  virtual TWSocketClient* GetClient(int Index) const;
  int ClientCount() const { return GetClientCount(); }
  TWSocketClient* Client(int Index) const { return GetClient(Index); }
  int32_t ClientNumber() const { return client_number_; }

  void TriggerSessionAvailable(uint16_t Error) override;

 protected:
  virtual void TriggerClientCreate(TWSocketClient* Client);
  virtual void TriggerClientConnect(TWSocketClient* Client, uint16_t Error);
  virtual void TriggerClientDisconnect(TWSocketClient* Client, uint16_t Error);

 private:
  friend class TWSocketClient;
  void AddClient(TWSocketClient* Client);
  void RemoveClient(TWSocketClient* Client);
  bool HasClient(const TWSocketClient* Client, uint64_t Serial) const;
  void PostClientClosed(TWSocketClient* Client);
  void FreeClient(TWSocketClient* Client, uint64_t Serial, bool Notify);

  std::vector<TWSocketClient*> clients_;  // owned
  int32_t client_number_ = 0;
  uint64_t next_serial_ = 1;
};

class TWSocketServer : public TCustomWSocketServer {
 public:
  using TCustomWSocketServer::TCustomWSocketServer;
};

}  // namespace talvik
