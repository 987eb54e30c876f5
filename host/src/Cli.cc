/*
 * Parses a command's words into options and operands and writes the usage texts. The parser walks
 * the words with one shared position, which option handling advances when an option takes the
 * following word as its value. Options are checked as they are met and operands are counted at the
 * end. Parsing and usage read the same option tables, so an option added there is both accepted
 * and described.
 */
#include "Cli.h"

#include "VarnexUtil/String.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

using namespace Varnex::Host;

namespace {

    std::string did_you_mean(const std::string& word, const std::vector<std::string>& known,
                             const std::string& prefix)
    {
        // An empty result means nothing is close enough, and the message then carries no
        // suggestion.
        const std::string near = Varnex::String::closest(word, known);
        return near.empty() ? "" : " (did you mean " + prefix + near + "?)";
    }

    // Keeps references to the command and the words, so both must outlive it.
    class Parser {
       public:
        Parser(const Cli::Command& cmd, const std::vector<std::string>& words)
          : m_cmd(cmd)
          , m_words(words)
        {
            // The command's own options come first, so they win over a common option with the same
            // name or letter.
            m_options = cmd.options;
            const auto& common = Cli::common_options();
            m_options.insert(m_options.end(), common.begin(), common.end());
        }

        Cli::Args parse()
        {
            bool options_end = false;
            for (m_next = 0; m_next < m_words.size();) {
                // The position moves on before the word is handled, so take_value finds the word
                // after the option.
                const std::string& word = m_words[m_next++];
                // Sending empty words and a lone "-" here also means the branches below can look
                // at the second character.
                if (options_end || word == "-" || word.empty() || word[0] != '-') {
                    m_args.add_operand(word);
                }
                else if (word == "--") {
                    options_end = true;
                }
                else if (word[1] == '-') {
                    long_option(word.substr(2));
                }
                else {
                    short_options(word.substr(1));
                }
            }
            // Help skips the operand counts, so "run --help" works without a job. An unknown
            // option still fails, since the loop has already thrown.
            if (m_args.has("help")) {
                return m_args;
            }
            const size_t count = m_args.operands().size();
            if (count < m_cmd.min_operands) {
                throw Cli::UsageError("missing " + m_cmd.operands);
            }
            if (count > m_cmd.max_operands) {
                throw Cli::UsageError("unexpected argument \"" +
                                      m_args.operands()[m_cmd.max_operands] + "\"");
            }
            return m_args;
        }

       private:
        void long_option(const std::string& text)
        {
            // Only the first "=" splits, so "--name=a=b" has the value "a=b". Without one, substr
            // takes the whole text as the name.
            const auto eq = text.find('=');
            const std::string name = text.substr(0, eq);
            auto it = std::find_if(m_options.begin(), m_options.end(),
                                   [&](const Cli::Option& opt) { return opt.name == name; });
            if (it == m_options.end()) {
                std::vector<std::string> names;
                for (const auto& opt : m_options) {
                    names.push_back(opt.name);
                }
                throw Cli::UsageError("unknown option --" + name + did_you_mean(name, names, "--"));
            }
            if (it->value.empty()) {
                // Even "--verbose=" with nothing after it is refused.
                if (eq != std::string::npos) {
                    throw Cli::UsageError("option --" + name + " takes no value");
                }
                m_args.add(name, "");
                return;
            }
            // "--log-level=" gives an empty value; only a missing "=" takes the next word.
            m_args.add(name,
                       eq == std::string::npos ? take_value("--" + name) : text.substr(eq + 1));
        }

        void short_options(const std::string& letters)
        {
            // Flags are consumed letter by letter until one takes a value. With "-vl debug", v is
            // a flag and l takes "debug"; "-vldebug" means the same.
            for (size_t ind = 0; ind < letters.size(); ++ind) {
                const char letter = letters[ind];
                auto it =
                    std::find_if(m_options.begin(), m_options.end(),
                                 [&](const Cli::Option& opt) { return opt.letter == letter; });
                if (it == m_options.end()) {
                    throw Cli::UsageError("unknown option -" + std::string(1, letter));
                }
                if (it->value.empty()) {
                    m_args.add(it->name, "");
                    continue;
                }
                // The rest of the word is the value when there is a rest.
                const std::string rest = letters.substr(ind + 1);
                m_args.add(it->name,
                           rest.empty() ? take_value("-" + std::string(1, letter)) : rest);
                // The value used up the rest of the word, so no letters are left to read.
                return;
            }
        }

        std::string take_value(const std::string& spelt)
        {
            // The next word is taken whatever it looks like, even with a leading dash; only
            // running out of words is an error.
            if (m_next >= m_words.size()) {
                throw Cli::UsageError("option " + spelt + " needs a value");
            }
            return m_words[m_next++];
        }

        const Cli::Command& m_cmd;
        const std::vector<std::string>& m_words;
        std::vector<Cli::Option> m_options;
        Cli::Args m_args;
        size_t m_next{0};
    };

    std::string option_lines(const std::vector<Cli::Option>& options)
    {
        std::string out;
        for (const auto& opt : options) {
            // Four spaces stand in for "-x, ", so long names line up whether or not there is a
            // letter.
            std::string left = opt.letter ? std::string("-") + opt.letter + ", " : "    ";
            left += "--" + opt.name + (opt.value.empty() ? "" : " " + opt.value);
            // Help starts at column 26 of this part, or two spaces after a longer one. "-l,
            // --log-level LEVEL" has 21 characters and is padded to 26.
            left.resize(std::max<size_t>(left.size() + 2, 26), ' ');
            out += "  " + left + opt.help + "\n";
        }
        return out;
    }

}  // namespace

std::string Cli::Args::value(const std::string& name, const std::string& fallback) const
{
    auto it = m_options.find(name);
    // back() needs a non-empty list, which holds because add creates an entry and fills it in one
    // step.
    return it == m_options.end() ? fallback : it->second.back();
}

std::vector<std::string> Cli::Args::values(const std::string& name) const
{
    auto it = m_options.find(name);
    return it == m_options.end() ? std::vector<std::string>{} : it->second;
}

long Cli::Args::integer(const std::string& name, long fallback, long least) const
{
    if (!has(name)) {
        // The fallback is returned as it is, without a check against the least value.
        return fallback;
    }
    const std::string text = value(name);
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old ERANGE
    // would otherwise refuse a good number.
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    // The end pointer must reach the terminator, which refuses "12x". Empty text needs its own
    // test, because strtol reads it as 0 and also stops at the terminator.
    if (text.empty() || *end != '\0' || errno == ERANGE || number < least) {
        throw UsageError("option --" + name + " needs a whole number of at least " +
                         std::to_string(least) + ", not \"" + text + "\"");
    }
    return number;
}

void Cli::Args::add(const std::string& name, const std::string& value)
{
    // Repeating an option appends, so values() sees each value and value() the last. Flags are
    // stored with an empty value so that has() finds them.
    m_options[name].push_back(value);
}

const std::vector<Cli::Option>& Cli::common_options()
{
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid.
    static const std::vector<Option> common = {
        {"log-level", 'l', "LEVEL",
         "log level: trace, debug, info (default), warning, error, critical, off"},
        {"verbose", 'v', "", "on error, the full diagnostic with its stack trace"},
        {"help", 'h', "", "print the command's usage and exit"},
    };
    return common;
}

Cli::Args Cli::parse(const Command& cmd, const std::vector<std::string>& words)
{
    return Parser(cmd, words).parse();
}

std::string Cli::synopsis(const Command& cmd)
{
    return "varnex " + cmd.name + " [OPTION...]" + (cmd.operands.empty() ? "" : " " + cmd.operands);
}

std::string Cli::usage(const Command& cmd)
{
    return "usage: " + synopsis(cmd) + "\n" + cmd.help + "\n\noptions:\n" +
           option_lines(cmd.options) + option_lines(common_options());
}

std::string Cli::usage(const std::vector<Command>& cmds)
{
    std::string out = "usage: varnex COMMAND [OPTION...] [ARGUMENT...]\n\ncommands:\n";
    for (const auto& cmd : cmds) {
        out += "\n  " + synopsis(cmd) + "\n    " + cmd.help + "\n";
        // The option lines are split to indent them two further spaces under their command. The
        // final newline can leave an empty piece, which is dropped.
        for (const auto& line : String::split(option_lines(cmd.options), "\n")) {
            out += line.empty() ? "" : "  " + line + "\n";
        }
    }
    out += "\noptions of every command:\n" + option_lines(common_options());
    out += "\n  varnex help [COMMAND]   this usage, or one command's (also --help, -h)\n"
           "  varnex --version        the versions of varnex and of ROOT\n";
    return out;
}
