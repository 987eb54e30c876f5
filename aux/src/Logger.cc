/*
 * Names a component's logger "group/type", or plain "type" without a group, and set_name() appends
 * ":name" to that base.
 */
#include "VarnexAux/Logger.h"

using namespace Varnex;

Aux::Logger::Logger(const std::string& type_name, const std::string& group)
  : log(Log::logger(group.empty() ? type_name : group + "/" + type_name, true))
  , m_base(group.empty() ? type_name : group + "/" + type_name)
{
}

void Aux::Logger::set_name(const std::string& name)
{
    m_iname = name;
    log = Log::logger(name.empty() ? m_base : m_base + ":" + name, true);
}
