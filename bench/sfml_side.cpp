// sfml_side.cpp: the sprite benchmark's SFML side: the same sprites as one sf::VertexArray of
// triangles, drawn with one window.draw a frame, as an SFML program batches them.
#include "sprite_side.h"

#include <GL/gl.h>
#include <SFML/Graphics.hpp>
#include <X11/Xlib.h>

#include <memory>

namespace sprite_bench {

namespace {

class SfmlSide : public Side {
public:
    ~SfmlSide() override {
        if (display) XCloseDisplay(display);
    }
    bool open(int s, std::string& error) override {
        size = s;
        win = std::make_unique<sf::RenderWindow>(sf::VideoMode(window_w, window_h), "sfml",
                                                 sf::Style::Titlebar | sf::Style::Close);
        if (!win->isOpen()) {
            error = "the SFML window did not open";
            return false;
        }
        win->setVerticalSyncEnabled(false);
        win->setFramerateLimit(0);
        const std::vector<uint8_t> rgba = sprite_pixels(size);
        sf::Image image;
        image.create(static_cast<unsigned>(size), static_cast<unsigned>(size), rgba.data());
        if (!texture.loadFromImage(image)) {
            error = "the SFML texture did not load";
            return false;
        }
        vertices.setPrimitiveType(sf::Triangles);
        return true;
    }
    void frame(const std::vector<Position>& at, bool finish) override {
        // Built anew each frame, as a program whose sprites move would.
        vertices.resize(at.size() * 6);
        const float s = static_cast<float>(size);
        std::size_t i = 0;
        for (const Position& p : at) {
            const sf::Vector2f corner[4] = {
                {p.x, p.y}, {p.x + s, p.y}, {p.x + s, p.y + s}, {p.x, p.y + s}};
            const sf::Vector2f uv[4] = {{0, 0}, {s, 0}, {s, s}, {0, s}};
            for (const int k : {0, 1, 2, 0, 2, 3})
                vertices[i++] = sf::Vertex(corner[k], sf::Color::White, uv[k]);
        }
        win->clear(sf::Color(20, 20, 30));
        win->draw(vertices, &texture);
        win->display();
        if (finish) glFinish();
    }
    SDL_Window* window() const override { return nullptr; }
    // SFML keeps its display connection to itself: the window is raised through one of ours,
    // and the exposures that sends are dropped.
    void raise() override {
        if (!display) display = XOpenDisplay(nullptr);
        if (!display) return;
        XRaiseWindow(display, static_cast<Window>(win->getSystemHandle()));
        XSync(display, False);
        for (sf::Event event; win->pollEvent(event);) {
        }
    }

private:
    std::unique_ptr<sf::RenderWindow> win;
    Display* display = nullptr;
    sf::Texture texture;
    sf::VertexArray vertices;
    int size = 0;
};

}  // namespace

std::unique_ptr<Side> make_sfml_side() { return std::make_unique<SfmlSide>(); }

}  // namespace sprite_bench
