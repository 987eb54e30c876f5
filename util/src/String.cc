/*
 * Splits text, suggests known words for misspelt ones and writes reals in their shortest exact
 * form. Suggestions compare lower-case copies by edit distance but return the known word as it was
 * spelt. The float and double printers share one template, so each value is converted in its own
 * precision.
 */
#include "VarnexUtil/String.h"

#include <charconv>
#include <cmath>

#include <algorithm>
#include <cctype>

std::pair<std::string, std::string> Varnex::String::parse_pair(const std::string& text,
                                                               const std::string& delim)
{
    const auto pos = text.find(delim);
    if (pos == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, pos), text.substr(pos + delim.size())};
}

// Empty parts are kept: "a..b" at "." gives "a", "" and "b", and an empty text gives one empty
// part.
std::vector<std::string> Varnex::String::split(const std::string& text, const std::string& delim)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto pos = text.find(delim, start);
        // For the last part pos is npos, and the huge count makes substr take the rest.
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) {
            return parts;
        }
        start = pos + delim.size();
    }
}

namespace {

    // Edits that turn one text into the other, a swap of neighbours
    // counting as one (optimal string alignment).
    size_t edit_distance(const std::string& a, const std::string& b)
    {
        // d[i][j] is the distance between the first i letters of a and the first j of b.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i) {
            d[i][0] = i;
        }
        for (size_t j = 0; j <= b.size(); ++j) {
            d[0][j] = j;
        }
        for (size_t i = 1; i <= a.size(); ++i) {
            for (size_t j = 1; j <= b.size(); ++j) {
                const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                // Turns "ab" into "ba" for 1 edit, where two substitutions would cost 2.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.size()][b.size()];
    }

    std::string lower(std::string text)
    {
        for (char& c : text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    }

}  // namespace

std::string Varnex::String::closest(const std::string& word, const std::vector<std::string>& known)
{
    const std::string lw = lower(word);
    // A third of the word may be wrong, but never all of a short one.
    const size_t most = std::max<size_t>(1, lw.size() / 3);
    std::string best;
    size_t best_distance = most + 1;
    for (const auto& candidate : known) {
        const size_t dist = edit_distance(lw, lower(candidate));
        // The strict comparison keeps the earliest of equally close candidates; seven letters
        // allow 7 / 3 = 2 edits. The second test lets a one-letter word match only itself and an
        // empty word nothing.
        if (dist < best_distance && dist < lw.size()) {
            best = candidate;
            best_distance = dist;
        }
    }
    return best;
}

namespace {

    template <typename Real>
    std::string shortest_of(Real value)
    {
        // inf, -inf and nan as the stream writes them.
        if (!std::isfinite(value)) {
            std::ostringstream ss;
            ss << value;
            return ss.str();
        }
        char buf[64];
        // to_chars writes no terminator, so res.ptr marks the end. Widened to double, 10.7f would
        // print as 10.699999809265137.
        const auto res = std::to_chars(buf, buf + sizeof buf, value);
        return std::string(buf, res.ptr);
    }

}  // namespace

std::string Varnex::String::shortest(double value) { return shortest_of(value); }

std::string Varnex::String::shortest(float value) { return shortest_of(value); }
