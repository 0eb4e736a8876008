// hello.cpp: an outside program built against the installed library with pkg-config alone.
#include <torvak.h>

#include <cstdio>

int main() {
    tv::detail::set_error("x");
    std::printf("%s\n", tv::last_error().c_str());
    return 0;
}
