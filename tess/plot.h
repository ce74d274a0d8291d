// plot.h - the compression ratio along an input, drawn as an SVG picture from the ratio-graph record.
//
// The encoder appends one record per compression to the ratio-graph file: a
// line with the input's name and a colon, then one line of comma-separated
// ratios, input bytes so far over stream bytes so far, one each time the
// encoding passes a multiple of 65,536 input bytes and a last one at the
// end. The picture draws each value as one point of a line over the input
// position in MiB, with the ratio of the whole input marked as the mean.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads the ratios of the last record in text (a ratio-graph file, or the
// part of one that a compression appended). False when there is no record
// or a value is not a number.
bool ParseRatioRecord(const std::string &text, std::vector<double> *ratios);

// The input position (bytes) of value k of count for an input of
// input_size bytes: (k + 1) x 65,536 for the values passed on the way, the
// input size for the last one.
uint64_t RatioPosition(size_t k, size_t count, uint64_t input_size);

// A complete SVG document: the ratios as a line over the input in MiB, the
// mean ratio as a dashed line, labelled axes, and title (escaped) at the top.
std::string RatioPlotSvg(const std::vector<double> &ratios, uint64_t input_size, double mean_ratio,
                         const std::string &title);
