#include "http/session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

namespace kestrilo::online {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using StringMessage = http::response<http::string_body>;
using FileMessage = http::response<http::file_body>;
using OutgoingMessage = std::variant<StringMessage, FileMessage>;

template <typename Message>
void copy_headers(const Response& response, Message& message) {
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
  message.set(http::field::server, "kestrilo-service");
  message.set("X-Content-Type-Options", "nosniff");
}

// Turns a handler's answer into what goes on the wire. A file that cannot be opened becomes
// a 404 (it vanished between the handler's look and now).
OutgoingMessage to_message(Response response, const HttpRequest& request, bool keep_alive) {
  const bool head = request.method() == http::verb::head;
  if (response.file) {
    http::file_body::value_type body;
    beast::error_code ec;
    body.open(response.file->c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      FileMessage message{response.status, request.version()};
      copy_headers(response, message);
      const auto size = body.size();
      message.body() = std::move(body);
      message.content_length(size);
      message.keep_alive(keep_alive);
      if (head) {
        // The length of the file, without its bytes.
        StringMessage empty{response.status, request.version()};
        copy_headers(response, empty);
        empty.content_length(size);
        empty.keep_alive(keep_alive);
        return empty;
      }
      return message;
    }
    response = Dispatcher::error(http::status::not_found, "Not found");
  }
  StringMessage message{response.status, request.version()};
  copy_headers(response, message);
  const bool bodiless =
      response.status == http::status::no_content || response.status == http::status::not_modified;
  if (!bodiless) {
    message.content_length(response.body.size());
    if (!head) message.body() = std::move(response.body);
  }
  message.keep_alive(keep_alive);
  return message;
}

template <typename Stream>
class Session : public TrackedSession, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... Args>
  Session(const SessionEnvironment& env, Args&&... stream_args)
      : env_(env),
        stream_(std::forward<Args>(stream_args)...),
        read_timer_(beast::get_lowest_layer(stream_).get_executor()) {}

  ~Session() override {
    if (tracked_) env_.tracker.remove(*tracked_);
  }

  void run() {
    tracked_ = env_.tracker.add(this->weak_from_this());
    beast::error_code ec;
    peer_ = lowest().socket().remote_endpoint(ec).address();
    if (ec) return;
    local_port_ = lowest().socket().local_endpoint(ec).port();
    if (ec) return;
    net::dispatch(lowest().get_executor(),
                  beast::bind_front_handler(&Session::on_run, this->shared_from_this()));
  }

  void shed() override {
    set_idle(false);  // not chosen twice
    net::post(lowest().get_executor(), [self = this->shared_from_this()] {
      if (!self->waiting_ || !self->queue_.empty() || self->closed_) return;  // busy after all
      self->closed_ = true;
      beast::error_code ignored;
      self->lowest().socket().close(ignored);  // the waiting read ends, and the session with it
    });
  }

  void shut_down() override {
    net::post(lowest().get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      // A connection waiting for its next request has nothing to finish.
      if (self->waiting_ && self->queue_.empty()) self->lowest().cancel();
    });
  }

 private:
  static constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void on_run() {
    if (env_.tracker.shutting_down()) closing_ = true;
    if constexpr (is_tls) {
      lowest().expires_after(env_.limits.read_timeout);
      stream_.async_handshake(
          net::ssl::stream_base::server,
          beast::bind_front_handler(&Session::on_handshake, this->shared_from_this()));
    } else {
      do_wait();
    }
  }

  void on_handshake(beast::error_code ec) {
    if (ec) return;
    do_wait();
  }

  // Between requests: wait up to the idle time for the first byte of the next one.
  void do_wait() {
    if (closing_ || reading_stopped_) {
      if (queue_.empty()) do_close();
      return;
    }
    if (buffer_.size() > 0) {
      do_read();
      return;
    }
    waiting_ = true;
    set_idle(queue_.empty());
    lowest().expires_after(env_.limits.idle_timeout);
    stream_.async_read_some(
        buffer_.prepare(4096),
        beast::bind_front_handler(&Session::on_first_bytes, this->shared_from_this()));
  }

  void on_first_bytes(beast::error_code ec, std::size_t bytes) {
    waiting_ = false;
    set_idle(false);
    if (ec) {
      if (queue_.empty())
        do_close();
      else
        reading_stopped_ = true;
      return;
    }
    buffer_.commit(bytes);
    do_read();
  }

  // One whole request, headers and body, within the read time.
  void do_read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(env_.limits.header_bytes));
    parser_->body_limit(env_.limits.body_bytes);
    // Our own timer rather than the stream's, which would close the socket and leave no way
    // to answer 408.
    lowest().expires_never();
    read_timed_out_ = false;
    read_timer_.expires_after(env_.limits.read_timeout);
    read_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->read_timed_out_ = true;
      beast::error_code ignored;
      self->lowest().socket().cancel(ignored);
    });
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    read_timer_.cancel();
    if (ec == net::error::operation_aborted && read_timed_out_) ec = beast::error::timeout;
    if (ec) {
      reading_stopped_ = true;
      if (ec == http::error::body_limit) {
        refuse(http::status::payload_too_large, "Request body too large");
      } else if (ec == http::error::header_limit) {
        refuse(http::status::request_header_fields_too_large, "Request header too large");
      } else if (ec == beast::error::timeout) {
        refuse(http::status::request_timeout, "Request not received in time");
      } else if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
                 ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
        if (queue_.empty()) do_close();
      } else if (ec.category() == beast::error_code(http::error::bad_target).category()) {
        refuse(http::status::bad_request, "Malformed request");
      } else if (queue_.empty()) {
        do_close();
      }
      return;
    }
    auto request = std::make_shared<const HttpRequest>(parser_->release());
    const bool keep_alive = request->keep_alive() && !closing_;
    if (!keep_alive) reading_stopped_ = true;
    // A handler on a lane of its own answers later, on that lane's thread; the answer comes
    // back to this connection's strand. The next request is read once it is queued, so that
    // answers leave in the order of their requests.
    auto answer = env_.dispatcher.dispatch(
        request, {peer_, local_port_, is_tls},
        [self = this->shared_from_this(), request, keep_alive](Response response) {
          net::post(self->lowest().get_executor(),
                    [self, request, keep_alive, response = std::move(response)]() mutable {
                      self->on_answer(std::move(response), *request, keep_alive);
                    });
        });
    if (answer) {
      on_answer(std::move(*answer), *request, keep_alive);
    } else {
      answering_ = true;
    }
  }

  void on_answer(Response response, const HttpRequest& request, bool keep_alive) {
    answering_ = false;
    enqueue(to_message(std::move(response), request, keep_alive));
    if (queue_.size() < env_.limits.pipeline_limit) do_wait();
  }

  // Answers a request that could not be read, then closes.
  void refuse(http::status status, const std::string& message) {
    HttpRequest request;
    request.version(11);
    enqueue(to_message(Dispatcher::error(status, message), request, false));
  }

  void enqueue(OutgoingMessage message) {
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) do_write();
  }

  void do_write() {
    lowest().expires_after(env_.limits.write_timeout);
    std::visit(
        [this](auto& message) {
          http::async_write(stream_, message,
                            beast::bind_front_handler(&Session::on_write, this->shared_from_this(),
                                                      message.need_eof()));
        },
        queue_.front());
  }

  void on_write(bool close, beast::error_code ec, std::size_t) {
    if (ec) return;  // the peer is gone or too slow; the session ends with its last handler
    const bool was_full = queue_.size() >= env_.limits.pipeline_limit;
    queue_.pop_front();
    if (close) {
      do_close();
      return;
    }
    if (!queue_.empty()) {
      do_write();
    } else if (waiting_) {
      set_idle(true);  // the next request is awaited, with every answer written
    } else if (answering_) {
      return;  // the answer under way reads on or closes once it is queued
    } else if (closing_ || reading_stopped_) {
      do_close();
      return;
    }
    if (was_full && !reading_stopped_ && !answering_) do_wait();
  }

  void do_close() {
    if (closed_) return;
    closed_ = true;
    if constexpr (is_tls) {
      lowest().expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  const SessionEnvironment& env_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::deque<OutgoingMessage> queue_;
  std::optional<SessionTracker::Handle> tracked_;
  net::ip::address peer_;
  std::uint16_t local_port_ = 0;
  net::steady_timer read_timer_;
  bool read_timed_out_ = false;
  bool waiting_ = false;
  bool answering_ = false;  // a handler on another lane is answering the last request read
  bool closing_ = false;
  bool reading_stopped_ = false;
  bool closed_ = false;
};

}  // namespace

void start_plain_session(tcp::socket socket, const SessionEnvironment& env) {
  std::make_shared<Session<beast::tcp_stream>>(env, std::move(socket))->run();
}

void start_tls_session(tcp::socket socket, net::ssl::context& tls, const SessionEnvironment& env) {
  std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(env, std::move(socket), tls)
      ->run();
}

}  // namespace kestrilo::online
