#pragma once
// The HTTP(S) front of the service: Boost.Beast on Asio coroutines, one thread. Each connection
// is one coroutine that reads a request, asks the `Service` and writes the answer, keeping the
// connection alive as the client asks. Requests are limited in size and time.
#include "tools/service/src/api.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <optional>

namespace kivo::service {

// Starts accepting on the acceptor (already bound and listening). With a TLS context every
// connection speaks HTTPS. Runs until the io_context stops.
void serve(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor, Service& service,
           boost::asio::ssl::context* tls);

}  // namespace kivo::service
