/*
 * Draws the physical memory of a boot as an SVG picture with three lanes side by side: RAM,
 * regions, and modules with boot data. memory_map_svg first collects the boxes, then
 * assign_columns places overlapping ones next to each other and Scale maps addresses to heights.
 * Both steps need the complete list, so a box added after them would have no place on the scale.
 * Only then is the text written, back to front: breaks and axis, boxes, and the marked addresses
 * on top.
 */
#include "sim_map.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "image_text.h"
#include "region.h"

namespace kickstage {
namespace {

// One past a box's last byte; a box reaching the top of the address space
// loses its last byte so that the end does not wrap.
uint64_t end_of(uint64_t last) { return last == ~0ull ? last : last + 1; }

// One box to draw: [begin, last] in one lane.
struct Box {
  uint64_t begin, last;
  std::string label;
  std::string fill;
  unsigned lane;
  unsigned sub = 0;  // column inside the lane when boxes overlap
};

constexpr double Lane_width = 300;
constexpr double Marker_label_gap = 12;  // one line of 10 px text and a little air
constexpr double Axis_width = 150;
constexpr double Top = 90;
constexpr double Break_height = 22;

// Indexed by the region type's number. The legend loop and the r.type < 8 test in memory_map_svg
// both count on eight entries.
const char* const type_fill[] = {"#d9d9d9", "#e8743b", "#f2b134", "#6fa8dc",
                                 "#93c47d", "#b4a7d6", "#eef5ea", "#ffe599"};
const char* const Module_fill = "#cfe2f3";
const char* const Loader_fill = "#ead1dc";
const char* const Dtb_fill = "#d0e0e3";
const char* const Break_fill = "#f7f7f7";

// Escapes text for element content and double-quoted attributes. Control characters become '?', as
// XML 1.0 forbids most of them. The cast matters: with a signed char, UTF-8 bytes from 0x80 up
// would be negative and count as control characters.
std::string xml(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
    case '<': o += "&lt;"; break;
    case '>': o += "&gt;"; break;
    case '&': o += "&amp;"; break;
    case '"': o += "&quot;"; break;
    default: o += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    }
  }
  return o;
}

// Gives a short module name: "boot/kernel -x" becomes "kernel". The slash is looked for only in
// the first word, so paths among the arguments do not matter.
std::string first_word(const std::string& s) {
  size_t e = s.find(' ');
  std::string w = e == std::string::npos ? s : s.substr(0, e);
  size_t slash = w.rfind('/');
  return slash == std::string::npos ? w : w.substr(slash + 1);
}

std::string trim(const std::string& s) {
  size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? "" : s.substr(0, e + 1);
}

// A vertical scale that gives every stretch between two boundaries a height
// that grows with the logarithm of its size, so that a page and a gigabyte
// are both readable; stretches covered by nothing are drawn as a break.
class Scale {
public:
  Scale(const std::vector<Box>& boxes) {
    // Both edges of each box become boundaries. Between two neighbouring ones no box begins or
    // ends, so a stretch is either wholly inside a box or wholly outside it.
    std::set<uint64_t> b;
    for (const Box& x : boxes) {
      b.insert(x.begin);
      b.insert(end_of(x.last));
    }
    bounds.assign(b.begin(), b.end());
    // Highest address at the top: walk from the top down.
    double y = Top;
    for (size_t i = bounds.size(); i-- > 1;) {
      uint64_t lo = bounds[i - 1], hi = bounds[i];
      bool covered = false;
      for (const Box& x : boxes)
        covered |= x.begin <= lo && end_of(x.last) >= hi;
      // 4 KiB gets 16 px and each doubling adds 5.5: 1 GiB is 2^18 pages, so 16 + 5.5 * 18 = 115
      // px. The max keeps a stretch below a page at 16 px rather than less.
      double h = covered ? 16 + 5.5 * std::log2(std::max<double>(1, double(hi - lo) / 4096))
                         : Break_height;
      ys[hi] = y;
      y += h;
      ys[lo] = y;
      gaps[lo] = !covered;
    }
    bottom = y;
  }
  // Only boundaries have an entry, so a box edge is found exactly; other addresses get Top and
  // need inside instead.
  double at(uint64_t a) const {
    auto it = ys.find(a);
    return it == ys.end() ? Top : it->second;
  }
  // Somewhere inside the stretch that holds a, linearly.
  double inside(uint64_t a) const {
    auto hi = std::upper_bound(bounds.begin(), bounds.end(), a);
    if (hi == bounds.begin() || hi == bounds.end())
      return Top;
    // upper_bound gives the first boundary above a, so l <= a < h and the divisor is not zero.
    // With l = 0x1000, h = 0x2000 and a = 0x1800, t is 0.5. A larger t moves up the page, as at(h)
    // is smaller than at(l).
    uint64_t h = *hi, l = *(hi - 1);
    double t = double(a - l) / double(h - l);
    return at(l) + (at(h) - at(l)) * t;
  }

  std::vector<uint64_t> bounds;
  std::map<uint64_t, double> ys;
  std::map<uint64_t, bool> gaps;  // stretch starting here is a break
  double bottom = Top;
};

// Columns inside a lane for boxes that overlap.
void assign_columns(std::vector<Box>& boxes, unsigned lanes, std::vector<unsigned>& columns) {
  columns.assign(lanes, 1);
  for (unsigned lane = 0; lane < lanes; ++lane) {
    std::vector<Box*> in;
    for (Box& b : boxes)
      if (b.lane == lane)
        in.push_back(&b);
    // The placing needs the boxes in order of start: each takes the first column whose last box
    // ends before it begins. [0, 9], [5, 14] and [10, 19] get columns 0, 1 and 0, so the lane has
    // two. The pointers reach into boxes, so sub is set in the caller's vector.
    std::sort(in.begin(), in.end(), [](Box* a, Box* b) { return a->begin < b->begin; });
    std::vector<uint64_t> col_end;  // last address used per column
    for (Box* b : in) {
      unsigned c = 0;
      while (c < col_end.size() && col_end[c] >= b->begin)
        ++c;
      if (c == col_end.size())
        col_end.push_back(0);
      col_end[c] = b->last;
      b->sub = c;
    }
    columns[lane] = std::max<unsigned>(1, unsigned(col_end.size()));
  }
}

}  // namespace

std::string size_text(uint64_t n) {
  char b[32];
  // GiB is used only when the size is a whole number of MiB; otherwise a large size stays in MiB.
  // Four significant digits are kept: 1536 gives "1.5 KiB" and 0x60000000 gives "1.5 GiB".
  if (n >= (1ull << 30) && n % (1ull << 20) == 0)
    snprintf(b, sizeof b, "%.4g GiB", double(n) / double(1ull << 30));
  else if (n >= (1ull << 20))
    snprintf(b, sizeof b, "%.4g MiB", double(n) / double(1ull << 20));
  else if (n >= 1024)
    snprintf(b, sizeof b, "%.4g KiB", double(n) / 1024);
  else
    snprintf(b, sizeof b, "%llu B", (unsigned long long)n);
  return b;
}

namespace {

// A marked address: a line across the lanes with its label.
struct Marker {
  uint64_t address;
  std::string label;
  const char* colour;
};

// The kernel entry, and from the first node's pages the kernel info page,
// the options record and the root pager's and root task's entries.
std::vector<Marker> markers_of(const host::Board_result& boot) {
  std::vector<Marker> out;
  if (boot.kernel_entry)
    out.push_back({boot.kernel_entry, "kernel entry", "#c00"});
  if (!boot.nodes.empty()) {
    const host::Node_record& node = boot.nodes.front();
    uq_boot_kip kip;
    memcpy(&kip, node.kip, sizeof kip);
    const Marker found[] = {{node.kip_address, "kernel info page", "#7a3ea1"},
                            {node.options_address, "options record", "#2f6f3e"},
                            {kip.root_pager_entry, "root pager entry", "#c06000"},
                            {kip.root_task_entry, "root task entry", "#0050a0"}};
    // An address of 0 is treated as absent and gets no marker.
    for (const Marker& m : found)
      if (m.address)
        out.push_back(m);
  }
  return out;
}

}  // namespace

std::string memory_map_svg(const host::Board_result& boot, const std::string& title, const std::string& stop) {
  const char* lane_names[] = {"RAM", "regions", "modules and boot data"};
  std::vector<Box> boxes;
  for (const host::Region_record& r : boot.ram) {
    std::string name = boot.text(r.name);
    boxes.push_back({r.begin, r.end, ".ram" == name ? "RAM" : name, type_fill[Region::Ram], 0});
  }
  for (const host::Region_record& r : boot.regions) {
    std::string name = boot.text(r.name);
    if (name.empty())
      name = "(no name)";
    std::string type = trim(Region::type_name(Region::Type(r.type)));
    boxes.push_back({r.begin, r.end, name + "  " + type + (r.sub_type ? "/" + std::to_string(r.sub_type) : ""),
                     r.type < 8 ? type_fill[r.type] : "#ffffff", 1});
  }
  for (size_t i = 0; i < boot.modules.size(); ++i) {
    const host::Module_record& m = boot.modules[i];
    // end is one past the module, so the box ends at end - 1; an empty module has no byte to draw.
    // The index in the label is the record's own, also when an earlier one was skipped.
    if (m.end > m.start)
      boxes.push_back({m.start, m.end - 1, "mbi[" + std::to_string(i) + "] " + first_word(boot.text(m.cmdline)),
                       Module_fill, 2});
  }
  if (boot.mbi_address)
    for (const host::Region_record& r : boot.regions)
      if (r.begin <= boot.mbi_address && boot.mbi_address <= r.end) {
        boxes.push_back({r.begin, r.end, "module info block", type_fill[Region::Info], 2});
        break;
      }
  // A size of 0 would put the last byte below the first, so such a box is left out, here and for
  // the device tree.
  if (boot.image_size)
    boxes.push_back({boot.image_address, boot.image_address + boot.image_size - 1,
                     "loader image (as the firmware placed it)", Loader_fill, 2});
  if (boot.dtb_size)
    boxes.push_back({boot.dtb_address, boot.dtb_address + boot.dtb_size - 1, "device tree blob",
                     Dtb_fill, 2});

  std::vector<Marker> markers = markers_of(boot);
  std::vector<unsigned> columns;
  assign_columns(boxes, 3, columns);
  Scale scale(boxes);

  double width = Axis_width + 3 * Lane_width + 40;
  double height = scale.bottom + 60 + (stop.empty() ? 0 : 20);
  std::string s;
  char buf[512];
  snprintf(buf, sizeof buf,
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
           "viewBox=\"0 0 %.0f %.0f\" font-family=\"monospace\" font-size=\"10\">\n",
           width, height, width, height);
  s += buf;
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  snprintf(buf, sizeof buf, "<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">%s</text>\n",
           xml(title).c_str());
  s += buf;
  s += "<text x=\"10\" y=\"40\" font-size=\"10\">high addresses at the top; heights grow with "
       "the logarithm of the size</text>\n";
  // Legend: every fill the drawing uses, then the marked addresses.
  std::vector<std::pair<std::string, std::string>> legend;  // fill, text
  for (unsigned t = 0; t < 8; ++t)
    legend.push_back({type_fill[t], "region " + trim(Region::type_name(Region::Type(t)))});
  legend.push_back({Module_fill, "module (mbi record)"});
  legend.push_back({Loader_fill, "loader image"});
  legend.push_back({Dtb_fill, "device tree blob"});
  legend.push_back({Break_fill, "unused address space left out"});
  // Six entries to a row: i = 7 lands at x = 10 + 1 * 150 = 160, y = 50 + 14 = 64. The twelve
  // entries fill two rows, and the markers' row at 50 + 2 * 14 = 78 counts on that.
  for (size_t i = 0; i < legend.size(); ++i) {
    double x = 10 + double(i % 6) * 150, y = 50 + double(i / 6) * 14;
    snprintf(buf, sizeof buf,
             "<rect x=\"%.0f\" y=\"%.0f\" width=\"12\" height=\"11\" fill=\"%s\" stroke=\"#555\"/>"
             "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
             x, y - 9, legend[i].first.c_str(), x + 16, y, xml(legend[i].second).c_str());
    s += buf;
  }
  for (size_t i = 0; i < markers.size(); ++i) {
    double x = 10 + double(i) * 150, y = 50 + 2 * 14;
    snprintf(buf, sizeof buf,
             "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"%s\" stroke-width=\"2\"/>"
             "<text x=\"%.0f\" y=\"%.0f\" fill=\"%s\">%s</text>\n",
             x, y - 4, x + 12, y - 4, markers[i].colour, x + 16, y, markers[i].colour, xml(markers[i].label).c_str());
    s += buf;
  }
  if (!stop.empty()) {
    snprintf(buf, sizeof buf,
             "<text x=\"10\" y=\"%.0f\" font-size=\"12\" font-weight=\"bold\" fill=\"#c00\">"
             "STOP: %s (the map shows the lists as far as the boot got)</text>\n",
             height - 12, xml(stop).c_str());
    s += buf;
  }
  for (unsigned lane = 0; lane < 3; ++lane) {
    snprintf(buf, sizeof buf, "<text x=\"%.0f\" y=\"%.0f\" font-weight=\"bold\">%s</text>\n",
             Axis_width + lane * Lane_width + 4, Top - 8, lane_names[lane]);
    s += buf;
  }

  // Breaks and the address axis.
  double last_label = -100;
  // From the highest boundary down, so y grows. gaps is keyed by the lower end of a stretch, whose
  // upper end is the boundary at i + 1; the topmost boundary starts no stretch.
  for (size_t i = scale.bounds.size(); i-- > 0;) {
    uint64_t a = scale.bounds[i];
    double y = scale.at(a);
    if (i + 1 < scale.bounds.size() && scale.gaps[a]) {
      double y_top = scale.at(scale.bounds[i + 1]);
      snprintf(buf, sizeof buf,
               "<rect x=\"%.0f\" y=\"%.1f\" width=\"%.0f\" height=\"%.1f\" fill=\"%s\" "
               "stroke=\"#bbb\" stroke-dasharray=\"4 3\"/>\n",
               Axis_width, y_top, 3 * Lane_width, y - y_top, Break_fill);
      s += buf;
    }
    if (y - last_label >= 11 || i == 0) {
      snprintf(buf, sizeof buf,
               "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#999\"/>"
               "<text x=\"6\" y=\"%.1f\">%s</text>\n",
               Axis_width - 12, y, Axis_width, y, y + 3.5, hex(a).c_str());
      s += buf;
      last_label = y;
    }
  }

  for (const Box& b : boxes) {
    // Scale entered both edges as boundaries through the same end_of, so at finds them.
    double top = scale.at(end_of(b.last)), bottom = scale.at(b.begin);
    // The boxes of a lane share its width: two columns give 290 / 2 = 145 px each, room for 145 /
    // 6.2 = 23 characters.
    double col_w = (Lane_width - 10) / columns[b.lane];
    double x = Axis_width + b.lane * Lane_width + b.sub * col_w;
    std::string tip = b.label + " [" + hex(b.begin) + ", " + hex(b.last) + "] " +
                      size_text(b.last - b.begin + 1);
    snprintf(buf, sizeof buf,
             "<g><title>%s</title><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
             "fill=\"%s\" stroke=\"#333\" stroke-width=\"0.8\"/>",
             xml(tip).c_str(), x, top, col_w, bottom - top, b.fill.c_str());
    s += buf;
    unsigned chars = unsigned(std::max(4.0, col_w / 6.2));
    // Cut before xml is applied, so that an escape sequence cannot be cut in half.
    std::string line1 = b.label.substr(0, chars);
    std::string line2 = (size_text(b.last - b.begin + 1) + " at " + hex(b.begin)).substr(0, chars);
    // Two text lines sit 11 and 22 px below the top edge and need 24 px. A single page with no
    // boundary inside it is 16 px high and gets the label alone, centred.
    if (bottom - top >= 24) {
      snprintf(buf, sizeof buf,
               "<text x=\"%.1f\" y=\"%.1f\">%s</text><text x=\"%.1f\" y=\"%.1f\" fill=\"#444\">%s</text>",
               x + 3, top + 11, xml(line1).c_str(), x + 3, top + 22, xml(line2).c_str());
    } else {
      snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.1f\">%s</text>", x + 3,
               top + (bottom - top) / 2 + 3.5, xml(line1).c_str());
    }
    s += buf;
    s += "</g>\n";
  }

  // Lines at their addresses; labels from the top down, each at least a
  // text line below the one before, so that near addresses (the kernel
  // entry, its info page, its options record) stay readable.
  std::vector<std::pair<double, const Marker*>> by_y;
  // Uses inside, not at, because a marked address need not be a box edge. The pointers stay valid
  // as markers is not changed again.
  for (const Marker& m : markers)
    by_y.push_back({scale.inside(m.address), &m});
  std::stable_sort(by_y.begin(), by_y.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  double last_text = -1e9;
  for (const auto& [y, m] : by_y) {
    // Text sits 3 px above its line unless the label before is too near: lines at 200 and 203 give
    // texts at 197 and 209. The start value of last_text is so low that it does not hold the first
    // label back.
    double text_y = std::max(y - 3, last_text + Marker_label_gap);
    last_text = text_y;
    snprintf(buf, sizeof buf,
             "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>"
             "<text x=\"%.0f\" y=\"%.1f\" fill=\"%s\">%s %s</text>\n",
             Axis_width - 12, y, Axis_width + 3 * Lane_width, y, m->colour, Axis_width + 3 * Lane_width - 190,
             text_y, m->colour, xml(m->label).c_str(), hex(m->address).c_str());
    s += buf;
  }
  s += "</svg>\n";
  return s;
}

}  // namespace kickstage
