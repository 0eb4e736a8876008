// x_display.cpp: connects to the X display's socket once, the way Xlib would, to say why SDL
// found no X server there. Nothing is sent: the answer is whether anything listens.
#include "core/x_display.h"

#if defined(__unix__) && !defined(__APPLE__)
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#endif

#include <cstdlib>

namespace tv::detail {
namespace {

#if defined(__unix__) && !defined(__APPLE__)
// Connects without blocking longer than a second; 0 on success, else the errno.
int connect_once(int family, const sockaddr* address, socklen_t length) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int error = 0;
    if (connect(fd, address, length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            error = poll(&p, 1, 1000) == 1 ? 0 : ETIMEDOUT;
            socklen_t size = sizeof error;
            if (error == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    close(fd);
    return error;
}

// A local display: the abstract socket first, then the file in /tmp/.X11-unix, as Xlib does.
int connect_local(const std::string& number) {
    const std::string path = "/tmp/.X11-unix/X" + number;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() + 1 >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    const auto abstract_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (connect_once(AF_UNIX, reinterpret_cast<sockaddr*>(&address), abstract_length) == 0)
        return 0;
    std::memset(address.sun_path, 0, sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), path.size());
    return connect_once(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

int connect_tcp(const std::string& host, const std::string& number) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + std::atoi(number.c_str()));
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return EHOSTUNREACH;
    int error = EHOSTUNREACH;
    for (addrinfo* a = found; a && error != 0; a = a->ai_next)
        error = connect_once(a->ai_family, a->ai_addr, a->ai_addrlen);
    freeaddrinfo(found);
    return error;
}
#endif

}  // namespace

std::string describe_x_display(const char* display) {
    if (!display || !*display) return "DISPLAY is not set";
    const std::string text = display;
    const std::string named = "the X display '" + text + "' (DISPLAY)";
    // [host]:number[.screen]; "unix" or no host is this machine's socket.
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    std::string number = colon == std::string::npos ? "" : text.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return named + " is not of the form host:number";
#if defined(__unix__) && !defined(__APPLE__)
    const int error =
        host.empty() || host == "unix" ? connect_local(number) : connect_tcp(host, number);
    if (error != 0) return named + " could not be reached: " + std::strerror(error);
    return named + " accepts a connection now, but SDL's X11 driver could not open it";
#else
    (void)host;
    return named + " could not be opened";
#endif
}

}  // namespace tv::detail
