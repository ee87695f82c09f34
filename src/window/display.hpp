#pragma once
// The window program's display connection, whose loss ends it.

namespace velmora::window {

// From then on a lost connection to the X display ends the program with status 1 and a line on
// its standard error saying so (GDK's own handler ends it without a word). After gtk_init; on
// another display backend nothing changes.
void say_why_at_display_loss();

}  // namespace velmora::window
