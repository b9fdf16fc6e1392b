#pragma once
// Standard output of loader code on the host: line-buffered with 256 bytes,
// handed to console_write, as on the device.
namespace host {
void route_stdout_to_console();
}
