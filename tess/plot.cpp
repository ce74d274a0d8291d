// plot.cpp - the ratio-graph record read back and drawn as an SVG line chart.
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Reads the last record of ratios from a text and draws such a list as a complete SVG document in
// a string. ParseRatioRecord produces the values; RatioPlotSvg chooses the axis ranges from the
// input size and the largest ratio, then appends the elements from back to front, since later SVG
// elements cover earlier ones. RatioPosition ties each ratio to its input offset, one every
// kPointSpacing bytes. Nothing is kept between calls.
constexpr uint64_t kPointSpacing = 65536;
// The picture and its plotting area, in SVG user units.
constexpr double kWidth = 800, kHeight = 440;
constexpr double kLeft = 72, kRight = 24, kTop = 48, kBottom = 56;
// 704 by 336 units remain for the curve; the margins hold the title, tick labels and axis names.
constexpr double kAreaWidth = kWidth - kLeft - kRight, kAreaHeight = kHeight - kTop - kBottom;
// About this many ticks on each axis.
constexpr int kTicks = 6;

// The smallest of 1, 2 or 5 times a power of ten that cuts range into at most kTicks steps.
double TickStep(double range)
{
    // The logarithm below needs a positive range; an empty input gives 0.
    if (range <= 0)
        return 1;
    // The power of ten at or below the ideal step. For a range of 5 the ideal is 0.83 and this is
    // 0.1; factors 1, 2 and 5 give 50, 25 and 10 steps, so factor 10 is chosen: five steps of 1.
    double step = std::pow(10.0, std::floor(std::log10(range / kTicks)));
    for (double factor : {1.0, 2.0, 5.0, 10.0})
        if (range / (step * factor) <= kTicks)
            return step * factor;
    return step * 10;
}

std::string Number(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// A tick label: as many decimals as the step needs.
std::string TickLabel(double value, double step)
{
    // A step of 0.5 gives 0.30, rounded up to one decimal. The 1e-9 keeps a rounding error at 0.01
    // from turning 2 into 3 decimals.
    int decimals = step >= 1 ? 0 : (int)std::ceil(-std::log10(step) - 1e-9);
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 has no place for the other control characters.
            out += ((unsigned char)c < 0x20 && c != '\t') ? '?' : c;
        }
    }
    return out;
}

// Only text is escaped. extra goes into the tag as it stands, so it must be valid attributes with
// a leading space.
std::string Text(double x, double y, const char *anchor, const std::string &text, const char *extra = "")
{
    return "<text x=\"" + Number(x) + "\" y=\"" + Number(y) + "\" text-anchor=\"" + anchor + "\"" + extra + ">" +
           Escaped(text) + "</text>\n";
}

std::string Line(double x1, double y1, double x2, double y2, const char *style)
{
    return "<line x1=\"" + Number(x1) + "\" y1=\"" + Number(y1) + "\" x2=\"" + Number(x2) + "\" y2=\"" +
           Number(y2) + "\" " + style + "/>\n";
}

} // namespace

bool ParseRatioRecord(const std::string &text, std::vector<double> *ratios)
{
    // Skips trailing line feeds, so the last line found is the values line of the newest record in
    // an appended file.
    size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos)
        return false;
    size_t start = text.rfind('\n', end);
    // The values line follows the name line.
    if (start == std::string::npos)
        return false;
    // For "name\n1.5,2\n" end is 9 and start is 4, which gives the five characters "1.5,2".
    std::string line = text.substr(start + 1, end - start);
    std::vector<double> values;
    const char *p = line.c_str();
    for (;;) {
        char *after;
        double value = strtod(p, &after);
        // The first test refuses empty fields, as in "1,,2" or after a final comma; the second
        // refuses the "inf" and "nan" that strtod accepts.
        if (after == p || !std::isfinite(value))
            return false;
        values.push_back(value);
        if (*after == '\0')
            break;
        if (*after != ',')
            return false;
        p = after + 1;
    }
    *ratios = std::move(values);
    return true;
}

// k counts from 0, and the last point sits at the end of the input: three points over 150000 bytes
// lie at 65536, 131072 and 150000.
uint64_t RatioPosition(size_t k, size_t count, uint64_t input_size)
{
    return k + 1 == count ? input_size : (uint64_t)(k + 1) * kPointSpacing;
}

std::string RatioPlotSvg(const std::vector<double> &ratios, uint64_t input_size, double mean_ratio,
                         const std::string &title)
{
    double mib = (double)input_size / 1048576.0;
    double x_step = TickStep(mib);
    // At least one step wide, so that X does not divide by zero for an empty input.
    double x_max = std::max(std::ceil(mib / x_step) * x_step, x_step);
    // Starting from the mean keeps its line inside the area even if every ratio is lower.
    double top = mean_ratio;
    for (double r : ratios)
        top = std::max(top, r);
    // A tenth of headroom: a top of 4 becomes 4.4, the step 1 and y_max 5.
    double y_step = TickStep(top * 1.1);
    double y_max = std::max(std::ceil(top * 1.1 / y_step) * y_step, y_step);
    auto X = [&](double v) { return kLeft + v / x_max * kAreaWidth; };
    // SVG's y grows downwards, so 0 maps to 384 and y_max to 48.
    auto Y = [&](double v) { return kTop + kAreaHeight - v / y_max * kAreaHeight; };

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(kWidth) + "\" height=\"" +
                      Number(kHeight) + "\" viewBox=\"0 0 " + Number(kWidth) + " " + Number(kHeight) +
                      "\" font-family=\"sans-serif\" font-size=\"12\">\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += Text(kWidth / 2, 24, "middle", title, " font-size=\"15\"");
    // Multiplying avoids the error of repeated addition, and the small tolerance keeps rounding
    // from dropping the last tick.
    for (int i = 0; i * x_step <= x_max + x_step / 1e6; i++) {
        double v = i * x_step;
        svg += Line(X(v), kTop, X(v), kTop + kAreaHeight, "stroke=\"#e4e4e4\"");
        svg += Text(X(v), kTop + kAreaHeight + 16, "middle", TickLabel(v, x_step));
    }
    for (int i = 0; i * y_step <= y_max + y_step / 1e6; i++) {
        double v = i * y_step;
        svg += Line(kLeft, Y(v), kLeft + kAreaWidth, Y(v), "stroke=\"#e4e4e4\"");
        svg += Text(kLeft - 8, Y(v) + 4, "end", TickLabel(v, y_step));
    }
    svg += "<rect x=\"" + Number(kLeft) + "\" y=\"" + Number(kTop) + "\" width=\"" + Number(kAreaWidth) +
           "\" height=\"" + Number(kAreaHeight) + "\" fill=\"none\" stroke=\"black\"/>\n";
    svg += Text(kLeft + kAreaWidth / 2, kHeight - 14, "middle", "input position (MiB)");
    // Written out by hand because Text has no way to place a rotated label by transform alone.
    svg += "<text transform=\"translate(18 " + Number(kTop + kAreaHeight / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">compression ratio so far (input : output)</text>\n";

    svg += "<polyline fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.5\" points=\"";
    for (size_t k = 0; k < ratios.size(); k++) {
        double x = (double)RatioPosition(k, ratios.size(), input_size) / 1048576.0;
        svg += (k ? " " : "") + Number(X(x)) + "," + Number(Y(ratios[k]));
    }
    svg += "\"/>\n";
    svg += Line(kLeft, Y(mean_ratio), kLeft + kAreaWidth, Y(mean_ratio),
                "stroke=\"#c0392b\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"");
    svg += Text(kLeft + kAreaWidth - 6, Y(mean_ratio) - 6, "end", "mean " + Number(mean_ratio) + ":1",
                " fill=\"#c0392b\"");
    svg += "</svg>\n";
    return svg;
}
