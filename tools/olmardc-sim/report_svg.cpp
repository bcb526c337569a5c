// The device tree as an SVG drawing: one box per devnode, indented under its parent like a
// file tree, coloured by state (started, failed start, no driver, removed), with the timeline
// beside it.
#include <algorithm>
#include <sstream>

#include "report.h"
#include "timeline.h"

namespace olmardc::sim {
namespace {

using json = nlohmann::ordered_json;

constexpr int kIndent = 28, kRowHeight = 52, kBoxHeight = 40, kMargin = 16, kCharWidth = 7;

}  // namespace

std::string XmlEscaped(const std::string& shown)
{
    std::string out;
    for (char c : shown) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

std::string Escape(const std::string& shown)
{
    return XmlEscaped(shown);
}

struct Style {
    const char* fill;
    const char* stroke;
    const char* dash;
};

Style StyleOf(const json& devnode)
{
    std::string status = devnode.value("status", "");
    if (status == "started") {
        return {"#e3f4e1", "#3c8a34", ""};
    }
    if (status == "removed" || status == "surprise_removed") {
        return {"#ffffff", "#9a9a9a", " stroke-dasharray=\"5,3\""};
    }
    if (status == "no_driver") {
        return {"#eeeeee", "#6f6f6f", ""};
    }
    return {"#fbe0dd", "#b3372b", ""};  // failed start, failed add, ...
}

}  // namespace

std::string SvgReport(const json& report, const SvgOptions& options)
{
    const json* devnodes = &report["devnodes"];
    std::string title = "Device tree of " + Shown(report.value("scenario", std::string()));
    json afterStep;
    if (!options.snapshot.empty()) {
        devnodes = &report["snapshots"][options.snapshot];
        title += " at snapshot " + Shown(options.snapshot);
    } else if (options.step >= 0) {
        afterStep = TreeAfterStep(report, options.step);
        devnodes = &afterStep;
        title += " after step " + std::to_string(options.step);
    }
    std::vector<TreeRow> rows = TreeRows(*devnodes);
    std::vector<std::pair<std::string, std::string>> lines;
    size_t widest = 20;
    for (const TreeRow& row : rows) {
        const json& d = *row.devnode;
        std::string place = PlaceOf(d);
        std::string first = (place.empty() ? "" : place + "  ") + "\"" +
                            Shown(d.value("description", "")) + "\"  " + DecisionOf(d) + ", " +
                            StateOf(d);
        std::string second = Shown(d.value("instance_path", ""));
        widest = std::max({widest, ShownWidth(first), ShownWidth(second)});
        lines.emplace_back(std::move(first), std::move(second));
    }
    size_t depth = 0;
    for (const TreeRow& row : rows) {
        depth = std::max(depth, row.depth);
    }
    int boxWidth = int(widest) * kCharWidth + 16;
    int width = 2 * kMargin + int(depth) * kIndent + boxWidth;
    int height = 2 * kMargin + std::max<int>(1, int(rows.size())) * kRowHeight;

    // The timeline's lanes run beside the rows of the tree, below its step strip.
    TimelineLayout layout;
    layout.left = width + 8;
    layout.rowHeight = kRowHeight;
    layout.laneOffset = kBoxHeight / 2;
    layout.charWidth = kCharWidth;
    for (const TreeRow& row : rows) {
        layout.rows.push_back(size_t(row.devnode - &(*devnodes)[0]));
    }
    if (!options.snapshot.empty()) {
        layout.untilStep = SnapshotStepIndex(report, options.snapshot);
    } else if (options.step >= 0) {
        layout.untilStep = options.step;
    }
    TimelineSize size = MeasureTimeline(report, layout);
    int top = kMargin + size.header;
    layout.top = top;
    width = std::max(width, layout.left + size.width + kMargin);
    height = std::max(height + size.header, top + int(rows.size()) * kRowHeight + size.footer);

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height
        << "\" font-family=\"monospace\" font-size=\"12\">\n"
        << "<title>" << Escape(title)
        << "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // Each row's connector runs from its parent's box down to its own left edge.
    std::vector<int> lastTopAtDepth;
    for (size_t i = 0; i < rows.size(); ++i) {
        int x = kMargin + int(rows[i].depth) * kIndent;
        int y = top + int(i) * kRowHeight;
        lastTopAtDepth.resize(rows[i].depth + 1);
        lastTopAtDepth[rows[i].depth] = y;
        if (rows[i].depth > 0) {
            int parentX = x - kIndent + 10;
            int parentBottom = lastTopAtDepth[rows[i].depth - 1] + kBoxHeight;
            int middle = y + kBoxHeight / 2;
            svg << "<path d=\"M" << parentX << " " << parentBottom << " V" << middle << " H" << x
                << "\" fill=\"none\" stroke=\"#555\"/>\n";
        }
        Style style = StyleOf(*rows[i].devnode);
        svg << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << boxWidth << "\" height=\""
            << kBoxHeight << "\" rx=\"4\" fill=\"" << style.fill << "\" stroke=\"" << style.stroke
            << "\"" << style.dash << "/>\n"
            << "<text x=\"" << x + 8 << "\" y=\"" << y + 16 << "\">" << Escape(lines[i].first)
            << "</text>\n"
            << "<text x=\"" << x + 8 << "\" y=\"" << y + 32 << "\" fill=\"#444\">"
            << Escape(lines[i].second) << "</text>\n";
    }
    svg << DrawTimeline(report, layout);
    svg << "</svg>\n";
    return svg.str();
}

std::string SvgReport(const json& report)
{
    return SvgReport(report, SvgOptions{});
}

}  // namespace olmardc::sim
