/*
 * Accepts connections, each on its own strand, and caps them in total and per client. One mutex
 * guards the connection table, the per-client counts and the byte budget for buffered bodies.
 * listen binds and starts a single accept loop. drain closes the acceptor, asks every open
 * connection to finish, and after drain_seconds abandons the ones left. Each connection's
 * destructor calls release and forget to unregister.
 */
#include "serve/http_server.h"

#include <boost/asio/post.hpp>
#include <vector>

#include "serve/connection.h"
#include "serve/server_state.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

void HttpServer::State::accept() {
  // Only one accept is outstanding at a time; on_accept re-arms it once it has handled the socket.
  acceptor.async_accept(asio::make_strand(io),
                        [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
                          self->on_accept(ec, std::move(socket));
                        });
}

void HttpServer::State::on_accept(const error_code& ec, tcp::socket socket) {
  // Closing the acceptor during a drain aborts the pending accept; the loop then ends without
  // re-arming.
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or memory: try again a moment later, never in a loop.
    metrics.accept_failed();
    accept_pause.expires_after(std::chrono::milliseconds(100));
    accept_pause.async_wait([self = shared_from_this()](const error_code& wait) {
      if (!wait && self->acceptor.is_open()) self->accept();
    });
    return;
  }
  error_code ignored;
  // A failed lookup yields a default endpoint, so such clients share one per_client entry.
  const std::string client = socket.remote_endpoint(ignored).address().to_string();
  const char* refused = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (static_cast<int>(connections.size()) >= limits.max_connections) {
      refused = "limit";
    } else if (limits.max_per_client > 0 && per_client[client] >= limits.max_per_client) {
      refused = "client_limit";
    } else {
      // This count is taken before the connection exists; forget takes it back when the connection
      // is destroyed.
      ++per_client[client];
    }
  }
  if (refused) {
    metrics.connection_refused(refused);
    socket.close(ignored);
  } else {
    socket.set_option(tcp::no_delay(true), ignored);
    // A drain runs on this strand too, so it finds every connection opened.
    auto connection = open_connection(std::move(socket), shared_from_this(), client);
    std::lock_guard<std::mutex> hold(lock);
    // The table holds only weak pointers. Each connection is kept alive by its own pending
    // handlers.
    connections[connection.get()] = connection;
    metrics.set_open_connections(static_cast<int>(connections.size()));
  }
  accept();
}

void HttpServer::State::forget(Connection* connection, const std::string& client) {
  std::lock_guard<std::mutex> hold(lock);
  connections.erase(connection);
  // Erasing at zero keeps the map from growing with every client ever seen.
  if (--per_client[client] <= 0) per_client.erase(client);
  metrics.set_open_connections(static_cast<int>(connections.size()));
  // The last connection of a drain gone: the deadline has nothing left to end,
  // and would keep the I/O threads running until it passed.
  if (draining && connections.empty()) {
    asio::post(acceptor.get_executor(),
               [self = shared_from_this()] { self->drain_deadline.cancel(); });
  }
}

std::vector<std::shared_ptr<Connection>> HttpServer::State::open_connections() {
  std::vector<std::shared_ptr<Connection>> open;
  std::lock_guard<std::mutex> hold(lock);
  for (auto& [key, weak] : connections) {
    if (auto connection = weak.lock()) open.push_back(connection);
  }
  return open;
}

// This only checks and holds nothing, so a later reserve can still fail. With max_buffered 10 MB
// and 8 MB held, a 2 MB body fits but a 3 MB body does not.
bool HttpServer::State::fits(size_t bytes) {
  std::lock_guard<std::mutex> hold(lock);
  return buffered + bytes <= limits.max_buffered;
}

// The check and the addition share one lock, so two connections cannot both pass and overrun the
// budget.
bool HttpServer::State::reserve(size_t bytes) {
  std::lock_guard<std::mutex> hold(lock);
  if (buffered + bytes > limits.max_buffered) return false;
  buffered += bytes;
  return true;
}

void HttpServer::State::release(size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> hold(lock);
  buffered -= bytes;
}

HttpServer::HttpServer(asio::io_context& io, HttpLimits limits, RequestHandler handler,
                       Metrics& metrics)
    : state_(std::make_shared<State>(io, limits, std::move(handler), metrics)) {}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const std::string& host, int port, int& bound, std::string& error) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    error = "not an IP address: " + host;
    return false;
  }
  tcp::acceptor& acceptor = state_->acceptor;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind a port that still has connections in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // Reports the port actually bound, which matters when port 0 lets the system choose.
  bound = acceptor.local_endpoint().port();
  state_->accept();
  return true;
}

void HttpServer::drain() {
  // Set at once, before the post, so any answer written from now on closes its connection.
  state_->draining = true;
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    error_code ignored;
    state->acceptor.close(ignored);
    state->accept_pause.cancel();
    const auto open = state->open_connections();
    for (auto& connection : open) drain_connection(*connection);
    // With nothing open, no deadline is armed and the I/O threads can finish.
    if (open.empty()) return;
    // Past the deadline, whatever the clients do, every connection closes.
    state->drain_deadline.expires_after(std::chrono::seconds(state->limits.drain_seconds));
    state->drain_deadline.async_wait([state](const error_code& ec) {
      // Cancelled when forget removes the last connection, so the abandon step then never runs.
      if (ec) return;
      for (auto& connection : state->open_connections()) abandon_connection(*connection);
    });
  });
}

bool HttpServer::draining() const { return state_->draining; }
