/*
 * Renders a latency record as a standalone SVG with one histogram panel per series whose cpu is
 * not negative, laid out in two columns when there is more than one panel. For each panel,
 * panel_layout computes the scaling once. panel_title, panel_axes, panel_bars and panel_markers
 * then append to one shared string in that order, and panel closes the group that panel_title
 * opens. The multi-source overload stacks each record's picture as a nested svg element under its
 * own title line.
 */
#include "runner_impl/latency/latency_svg.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "runner_impl/latency/latency_gates.hpp"

namespace tarnwell::runner_impl::latency {
namespace {

// Panel geometry in pixels: the margins leave a plot 560 - 56 - 90 = 414 wide and 240 - 34 - 40 =
// 166 high.
constexpr int k_panel_w = 560;
constexpr int k_panel_h = 240;
constexpr int k_left = 56;
constexpr int k_right = 90;  // room for the overflow bar
constexpr int k_top = 34;
constexpr int k_bottom = 40;

// Returns the first percentile with this name whose bound is not None; a percentile marked None
// yields nullopt.
std::optional<int64_t> figure(const Series& s, std::string_view name) {
  for (const auto& p : s.percentiles)
    if (p.name == name && p.bound != Bound::None)
      return p.value_ns;
  return std::nullopt;
}

// A "nice" axis step near range/5.
double nice_step(double range) {
  // Worked example: a range of 37 gives raw 7.4 and mag 1; 7.4 exceeds 1, 2 and 5 but not 10, so
  // the step is 10. The 1e-9 floor keeps log10 defined when the range is 0.
  const double raw = range / 5.0;
  const double mag = std::pow(10.0, std::floor(std::log10(std::max(raw, 1e-9))));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * mag)
      return m * mag;
  return 10.0 * mag;
}

// Where one panel's plot lies and how it scales: the x axis is linear in microseconds, the y
// axis logarithmic in counts, and the buckets are folded into one column per pixel.
struct PanelLayout {
  int ox = 0, oy = 0;
  int plot_w = k_panel_w - k_left - k_right;
  int plot_h = k_panel_h - k_top - k_bottom;
  int x0 = 0;  // the plot's left edge
  int y0 = 0;  // the axis line
  double x_max_us = 1;
  double decades = 1;
  std::vector<uint64_t> columns;

  // y_of takes log10(count + 1), so a count of 0 sits on the axis line. With decades = 3, a count
  // of 999 reaches the top of the plot. decades is at least 1, so the division is defined.
  double x_of(double us) const { return x0 + us / x_max_us * plot_w; }
  double y_of(uint64_t count) const {
    return y0 - std::log10(static_cast<double>(count) + 1) / decades * plot_h;
  }
};

PanelLayout panel_layout(const LatencyRecord& record, const Series& s, int ox, int oy) {
  PanelLayout l;
  l.ox = ox;
  l.oy = oy;
  l.x0 = ox + k_left;
  l.y0 = oy + k_top + l.plot_h;
  // The x range starts at 1 us, so an empty histogram still has a range. It covers every bucket's
  // upper edge, the max only when nothing overflowed, and the threshold when one is set, plus 5%
  // headroom.
  for (const auto& b : s.histogram.buckets)
    l.x_max_us = std::max(l.x_max_us,
                          static_cast<double>(b.lower_ns + s.histogram.bucket_width_ns) / 1000.0);
  if (s.max_ns && (s.histogram.overflow == 0))
    l.x_max_us = std::max(l.x_max_us, static_cast<double>(*s.max_ns) / 1000.0);
  if (record.threshold_us)
    l.x_max_us = std::max(l.x_max_us, static_cast<double>(*record.threshold_us));
  l.x_max_us *= 1.05;
  // y_max starts at the overflow count, so the overflow bar is drawn on the same log scale as the
  // columns.
  uint64_t y_max = std::max<uint64_t>(s.histogram.overflow, 1);
  // Buckets folded into pixel columns so that a wide histogram stays a readable picture.
  l.columns.assign(static_cast<std::size_t>(l.plot_w), 0);
  for (const auto& b : s.histogram.buckets) {
    // Each column is chosen from the bucket's lower edge and clamped to the last column. For
    // example, with plot_w 414 and x_max_us 21, a bucket at 10 us lands in column 197.
    auto col =
        static_cast<std::size_t>(static_cast<double>(b.lower_ns) / 1000.0 / l.x_max_us * l.plot_w);
    col = std::min(col, l.columns.size() - 1);
    l.columns[col] += b.count;
  }
  for (uint64_t c : l.columns)
    y_max = std::max(y_max, c);
  // y_max 5000 gives log10(5001) ≈ 3.7, which rounds up to 4 decades.
  l.decades = std::max(1.0, std::ceil(std::log10(static_cast<double>(y_max) + 1)));
  return l;
}

// The panel's frame and its title: the series, n and max.
void panel_title(std::string& svg, const Series& s, const PanelLayout& l) {
  svg += fmt::format(
      "<g><rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#fafafa\" "
      "stroke=\"#ccc\"/>\n",
      l.ox + 2, l.oy + 2, k_panel_w - 4, k_panel_h - 4);
  // ">=" marks a max that is only a lower bound; "n/a" means the series has no max.
  const std::string max_text =
      s.max_ns ? fmt::format("{}{}", s.max_exact ? "" : ">=", format_us(*s.max_ns)) : "n/a";
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" font-size=\"13\" font-weight=\"bold\">{} {}</text>\n"
      "<text x=\"{}\" y=\"{}\" font-size=\"11\" text-anchor=\"end\">n={} max={}</text>\n",
      l.x0, l.oy + 20, series_label(s), xml_escape(s.context), l.ox + k_panel_w - 10, l.oy + 20,
      s.count, xml_escape(max_text));
}

// Both axes with their ticks and labels.
void panel_axes(std::string& svg, const PanelLayout& l) {
  const int x0 = l.x0, y0 = l.y0, plot_w = l.plot_w, plot_h = l.plot_h;
  svg += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#333\"/>\n", x0, y0,
                     x0 + plot_w, y0);
  svg += fmt::format("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#333\"/>\n", x0, y0,
                     x0, y0 - plot_h);
  const double step = nice_step(l.x_max_us);
  // Ticks run from 0 in steps of nice_step while they stay within x_max_us; labels are truncated
  // to whole microseconds.
  for (double t = 0; t <= l.x_max_us; t += step) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"#333\"/>"
        "<text x=\"{0:.1f}\" y=\"{3}\" font-size=\"10\" text-anchor=\"middle\">{4}</text>\n",
        l.x_of(t), y0, y0 + 4, y0 + 15, static_cast<int64_t>(t));
  }
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" font-size=\"10\" text-anchor=\"middle\">latency "
      "(us)</text>\n",
      x0 + plot_w / 2, y0 + 30);
  // One gridline per decade. Line d = 0 is count 0 (log10(1) = 0, matching y_of) and is labelled
  // "0"; the others are labelled 1e1, 1e2, and so on.
  for (int d = 0; d <= static_cast<int>(l.decades); ++d) {
    const double y = y0 - static_cast<double>(d) / l.decades * plot_h;
    svg += fmt::format(
        "<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" stroke=\"#ddd\"/>"
        "<text x=\"{}\" y=\"{:.1f}\" font-size=\"10\" text-anchor=\"end\">{}</text>\n",
        x0, y, x0 + plot_w, y, x0 - 4, y + 3, d == 0 ? std::string("0") : fmt::format("1e{}", d));
  }
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" font-size=\"10\" transform=\"rotate(-90 {} {})\" "
      "text-anchor=\"middle\">count (log)</text>\n",
      l.ox + 14, y0 - plot_h / 2, l.ox + 14, y0 - plot_h / 2);
}

// The histogram's columns, then the overflow bar apart, right of the axis.
void panel_bars(std::string& svg, const Series& s, const PanelLayout& l) {
  // An empty column draws nothing, so gaps stay gaps.
  for (std::size_t c = 0; c < l.columns.size(); ++c) {
    // A column with no samples gets no rectangle, even a zero-height one.
    if (l.columns[c] == 0)
      continue;
    const double y = l.y_of(l.columns[c]);
    svg += fmt::format(
        "<rect x=\"{}\" y=\"{:.1f}\" width=\"1\" height=\"{:.1f}\" fill=\"#1f77b4\"/>\n",
        l.x0 + static_cast<int>(c), y, l.y0 - y);
  }
  // The overflow bar sits 22 px right of the plot, within the 90 px right margin. Its label is
  // drawn even when the overflow count is 0.
  const int ob_x = l.x0 + l.plot_w + 22;
  if (s.histogram.overflow > 0) {
    const double y = l.y_of(s.histogram.overflow);
    svg += fmt::format(
        "<rect x=\"{}\" y=\"{:.1f}\" width=\"18\" height=\"{:.1f}\" fill=\"#d62728\"/>\n", ob_x, y,
        l.y0 - y);
  }
  // The ">=" limit appears only when the histogram records where overflow starts.
  const std::string limit =
      s.histogram.overflow_from_ns ? ">=" + format_us(*s.histogram.overflow_from_ns) : "";
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" font-size=\"10\" text-anchor=\"middle\">overflow</text>"
      "<text x=\"{}\" y=\"{}\" font-size=\"10\" text-anchor=\"middle\">{} {}</text>\n",
      ob_x + 9, l.y0 + 15, ob_x + 9, l.y0 + 27, s.histogram.overflow, xml_escape(limit));
}

// Vertical markers for p99, p99.9, max (when nothing overflowed) and the threshold.
void panel_markers(std::string& svg, const LatencyRecord& record, const Series& s,
                   const PanelLayout& l) {
  struct Marker {
    std::string label;
    std::optional<double> us;
    const char* colour;
    const char* dash;
  };
  auto us_of = [](std::optional<int64_t> ns) -> std::optional<double> {
    if (!ns)
      return std::nullopt;
    return static_cast<double>(*ns) / 1000.0;
  };
  // The max marker is drawn only when the histogram has no overflow; the threshold marker is
  // dashed.
  const Marker markers[] = {
      {"p99", us_of(figure(s, "p99")), "#2ca02c", ""},
      {"p99.9", us_of(figure(s, "p99.9")), "#9467bd", ""},
      {"max", s.histogram.overflow == 0 ? us_of(s.max_ns) : std::nullopt, "#d62728", ""},
      {"threshold",
       record.threshold_us ? std::optional<double>(static_cast<double>(*record.threshold_us))
                           : std::nullopt,
       "#ff7f0e", " stroke-dasharray=\"5,3\""}};
  int row = 0;
  for (const auto& m : markers) {
    // Markers beyond x_max_us are skipped, and row advances only for drawn markers, so the labels
    // stack 11 px apart with no gaps.
    if (!m.us || *m.us > l.x_max_us)
      continue;
    const double x = l.x_of(*m.us);
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"{3}\" "
        "stroke-width=\"1.5\"{4}/><text x=\"{5:.1f}\" y=\"{6}\" font-size=\"10\" "
        "fill=\"{3}\">{7}</text>\n",
        x, l.y0, l.y0 - l.plot_h, m.colour, m.dash, x + 3, l.y0 - l.plot_h + 10 + 11 * row,
        m.label);
    ++row;
  }
}

// The order is fixed: panel_title opens the <g> that the final line closes, and the later calls
// draw on top of the frame.
void panel(std::string& svg, const LatencyRecord& record, const Series& s, int ox, int oy) {
  const PanelLayout layout = panel_layout(record, s, ox, oy);
  panel_title(svg, s, layout);
  panel_axes(svg, layout);
  panel_bars(svg, s, layout);
  panel_markers(svg, record, s, layout);
  svg += "</g>\n";
}

}  // namespace

namespace {

// Series with a negative cpu get no panel.
std::vector<const Series*> panel_series(const LatencyRecord& record) {
  std::vector<const Series*> panels;
  for (const auto& s : record.series)
    if (s.cpu >= 0)
      panels.push_back(&s);
  return panels;
}

// Worked example: 3 panels give 2 columns and 2 rows, so 1120 x 510, which includes the 30 px
// title band. 0 panels still give 1 row: 560 x 270.
std::pair<int, int> picture_size(std::size_t panels) {
  const int cols = panels > 1 ? 2 : 1;
  const int rows = std::max<int>(1, static_cast<int>((panels + cols - 1) / cols));
  return {cols * k_panel_w, rows * k_panel_h + 30};
}

}  // namespace

std::string latency_svg(const LatencyRecord& record) {
  const std::vector<const Series*> panels = panel_series(record);
  const int cols = panels.size() > 1 ? 2 : 1;
  const auto [width, height] = picture_size(panels.size());
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {1}\" width=\"{0}\" "
      "height=\"{1}\" font-family=\"sans-serif\">\n<rect width=\"100%\" height=\"100%\" "
      "fill=\"white\"/>\n<text x=\"8\" y=\"20\" font-size=\"14\">{2} {3} latency per CPU</text>\n",
      width, height, xml_escape(record.tool), xml_escape(record.version));
  for (std::size_t i = 0; i < panels.size(); ++i) {
    // Panels are placed row by row below the 30 px title band.
    const int ox = static_cast<int>(i % cols) * k_panel_w;
    const int oy = 30 + static_cast<int>(i / cols) * k_panel_h;
    panel(svg, record, *panels[i], ox, oy);
  }
  svg += "</svg>\n";
  return svg;
}

std::string latency_svg(const std::vector<std::pair<std::string, const LatencyRecord*>>& sources,
                        bool title_one) {
  // A single source without title_one is returned as the plain picture, with no title line.
  if (sources.size() == 1 && !title_one)
    return latency_svg(*sources.front().second);
  constexpr int k_title_h = 24;
  int width = k_panel_w;
  int height = 0;
  std::string body;
  for (const auto& [title, record] : sources) {
    const auto [w, h] = picture_size(panel_series(*record).size());
    body += fmt::format("<text x=\"8\" y=\"{}\" font-size=\"14\">{}</text>\n", height + 17,
                        xml_escape(title));
    height += k_title_h;
    std::string inner = latency_svg(*record);
    // Each inner picture loses its XML prolog. Its "<svg " (5 characters) is then replaced by a
    // nested svg placed below its title; it keeps its own width, height and viewBox.
    inner.erase(0, inner.find("<svg "));  // the prolog belongs to the outer picture
    inner.replace(0, 5, fmt::format("<svg x=\"0\" y=\"{}\" ", height));
    body += inner;
    // The width is the widest inner picture, never less than one panel width; the height
    // accumulates each title row and picture.
    width = std::max(width, w);
    height += h;
  }
  return fmt::format(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {1}\" width=\"{0}\" "
             "height=\"{1}\" font-family=\"sans-serif\">\n<rect width=\"100%\" "
             "height=\"100%\" fill=\"white\"/>\n",
             width, height) +
         body + "</svg>\n";
}

}  // namespace tarnwell::runner_impl::latency
