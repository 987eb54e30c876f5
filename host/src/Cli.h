// The runner's command line: commands, each with its options and operands,
// parsed in the usual way and described by one usage text.
//
// Options may come before, between or after operands: "--name VALUE",
// "--name=VALUE", "-n VALUE", "-nVALUE", flags alone ("-v") or bunched
// ("-vh"); "--" ends the options and "-" alone is an operand. Every command
// also takes the common options (log level, verbose, help).
#ifndef VARNEX_HOST_CLI_H
#define VARNEX_HOST_CLI_H

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnex::Host::Cli {

    // A bad command line: the runner prints it with the command's synopsis
    // and exits with 2. Commands throw it too, for option values they refuse.
    struct UsageError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    struct Option {
        std::string name;   // "threads" for --threads
        char letter{0};     // 't' for -t; 0 for a long option alone
        std::string value;  // what it takes, shown in the usage ("N"); "" for a flag
        std::string help;   // one line
    };

    // What was given for one command: options by their long name, each
    // value in the order given, and the operands.
    class Args {
       public:
        bool has(const std::string& name) const { return m_options.count(name) > 0; }
        // The last value given, or the fallback when the option is absent.
        std::string value(const std::string& name, const std::string& fallback = "") const;
        // Every value given, for an option that may be repeated.
        std::vector<std::string> values(const std::string& name) const;
        // A whole number of at least `least`; anything else is a UsageError.
        long integer(const std::string& name, long fallback, long least = 0) const;
        const std::vector<std::string>& operands() const { return m_operands; }

        void add(const std::string& name, const std::string& value);
        void add_operand(const std::string& word) { m_operands.push_back(word); }

       private:
        std::map<std::string, std::vector<std::string>> m_options;
        std::vector<std::string> m_operands;
    };

    struct Command {
        std::string name;
        std::string operands;  // as shown in the usage: "JOB", "TYPE", "FILE"
        std::string help;      // one line
        std::vector<Option> options;
        size_t min_operands{0}, max_operands{0};
        std::function<int(const Args&)> run;
    };

    // The options every command takes.
    const std::vector<Option>& common_options();

    // Parse the words after the command name.
    Args parse(const Command& cmd, const std::vector<std::string>& words);

    // "varnex run [OPTION...] JOB"
    std::string synopsis(const Command& cmd);
    // The synopsis, the help line and one line per option of the command.
    std::string usage(const Command& cmd);
    // Every command with its options, then the common ones and the forms
    // that take no command.
    std::string usage(const std::vector<Command>& cmds);

}  // namespace Varnex::Host::Cli

#endif
