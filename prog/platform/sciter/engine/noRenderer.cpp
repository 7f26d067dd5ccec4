// Built without a renderer: every window is the headless model only.
#include "platform/sciter/engine/engineState.h"

namespace skengine
{
std::unique_ptr<Renderer> make_gtk_renderer(Window *) { return nullptr; }
SBOOL screen_size(int *, int *) { return false; }
bool wait_on_display(int, unsigned) { return false; }
} // namespace skengine
