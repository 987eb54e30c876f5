#include "VarnexAux/TensorFile.h"

#include "VarnexAux/SimpleTensor.h"
#include "VarnexAux/TensorDM.h"
#include "VarnexUtil/Raise.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>

using namespace Varnex;

namespace {

    std::uint32_t crc32(const std::string& bytes)
    {
        static const auto table = [] {
            std::array<std::uint32_t, 256> t{};
            for (std::uint32_t i = 0; i < 256; ++i) {
                std::uint32_t c = i;
                for (int k = 0; k < 8; ++k) {
                    c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                }
                t[i] = c;
            }
            return t;
        }();
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c = table[(c ^ b) & 0xFF] ^ (c >> 8);
        }
        return c ^ 0xFFFFFFFFu;
    }

    // Little-endian fields, as zip and npy have them.
    template <typename T>
    void put(std::string& s, T value)
    {
        for (size_t i = 0; i < sizeof(T); ++i) {
            s.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
        }
    }

    constexpr std::uint32_t u32max = 0xFFFFFFFFu;

    std::string checked_dtype(const ITensor& t)
    {
        std::string dtype = Aux::TensorDM::dtype(t);
        if (dtype.empty()) {
            raise<ValueError>("tensor file: tensors of element type %s are not supported",
                              t.element_type().name());
        }
        return dtype;
    }

    std::string npy_bytes(const ITensor& t)
    {
        const std::string dtype = checked_dtype(t);
        std::string shape = "(";
        for (auto dim : t.shape()) {
            shape += std::to_string(dim) + ", ";
        }
        if (t.shape().size() > 1) {
            shape.resize(shape.size() - 2);
        }
        else if (t.shape().size() == 1) {
            shape.resize(shape.size() - 1);
        }
        shape += ")";
        std::string header = "{'descr': '" + std::string(dtype == "u1" ? "|" : "<") + dtype +
                             "', 'fortran_order': False, 'shape': " + shape + ", }";
        // The whole preamble is a multiple of 64 bytes, ending in a newline.
        const size_t total = 10 + header.size() + 1;
        header.append((64 - total % 64) % 64, ' ');
        header.push_back('\n');
        std::string out = "\x93NUMPY\x01";
        out.push_back('\0');
        put<std::uint16_t>(out, static_cast<std::uint16_t>(header.size()));
        out += header;
        out.append(reinterpret_cast<const char*>(t.data()), t.size());
        return out;
    }

    std::string json_bytes(const Configuration& value)
    {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return Json::writeString(b, value);
    }

    std::string set_name(size_t n) { return "tensorset_" + std::to_string(n); }

}  // namespace

Aux::TensorFileWriter::TensorFileWriter(const std::string& filename)
  : m_filename(filename)
{
    m_out.open(filename, std::ios::out | std::ios::in | std::ios::binary | std::ios::trunc);
    if (!m_out) {
        raise<IOError>("cannot create tensor file \"%s\"", filename);
    }
}

Aux::TensorFileWriter::~TensorFileWriter()
{
    try {
        finish();
    }
    catch (...) {
        // A destructor must not throw; the archive is then as the last close left it.
    }
}

void Aux::TensorFileWriter::put_at(std::uint64_t offset, const std::string& bytes)
{
    // A seek flushes the stream's buffer: members that follow each other
    // are written without one.
    if (offset != m_at) {
        m_out.seekp(static_cast<std::streamoff>(offset));
    }
    m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    m_at = offset + bytes.size();
    if (!m_out) {
        raise<IOError>("cannot write to tensor file \"%s\"", m_filename);
    }
}

void Aux::TensorFileWriter::add(const std::string& name, const std::string& bytes)
{
    if (bytes.size() >= u32max) {
        raise<IOError>("tensor file \"%s\": member %s of %d bytes is too large", m_filename, name,
                       bytes.size());
    }
    const std::uint32_t crc = crc32(bytes);
    std::string h;
    put<std::uint32_t>(h, 0x04034b50);
    put<std::uint16_t>(h, 45);  // zip64-capable reader needed
    put<std::uint16_t>(h, 0);
    put<std::uint16_t>(h, 0);  // stored
    put<std::uint16_t>(h, 0);
    put<std::uint16_t>(h, 0x21);  // 1980-01-01
    put<std::uint32_t>(h, crc);
    put<std::uint32_t>(h, static_cast<std::uint32_t>(bytes.size()));
    put<std::uint32_t>(h, static_cast<std::uint32_t>(bytes.size()));
    put<std::uint16_t>(h, static_cast<std::uint16_t>(name.size()));
    put<std::uint16_t>(h, 0);
    h += name;
    put_at(m_end, h + bytes);

    const bool big = m_end >= u32max;
    std::string& cd = m_directory;
    put<std::uint32_t>(cd, 0x02014b50);
    put<std::uint16_t>(cd, 45);
    put<std::uint16_t>(cd, 45);
    put<std::uint16_t>(cd, 0);
    put<std::uint16_t>(cd, 0);
    put<std::uint16_t>(cd, 0);
    put<std::uint16_t>(cd, 0x21);
    put<std::uint32_t>(cd, crc);
    put<std::uint32_t>(cd, static_cast<std::uint32_t>(bytes.size()));
    put<std::uint32_t>(cd, static_cast<std::uint32_t>(bytes.size()));
    put<std::uint16_t>(cd, static_cast<std::uint16_t>(name.size()));
    put<std::uint16_t>(cd, big ? 12 : 0);
    put<std::uint16_t>(cd, 0);
    put<std::uint16_t>(cd, 0);
    put<std::uint16_t>(cd, 0);
    put<std::uint32_t>(cd, 0);
    put<std::uint32_t>(cd, big ? u32max : static_cast<std::uint32_t>(m_end));
    cd += name;
    if (big) {
        put<std::uint16_t>(cd, 1);
        put<std::uint16_t>(cd, 8);
        put<std::uint64_t>(cd, m_end);
    }
    ++m_count;
    m_end += h.size() + bytes.size();
    m_closed = false;
}

void Aux::TensorFileWriter::write(const ITensorSet& ts)
{
    const auto tensors = ts.tensors();
    // Refused before any of its members goes in: the archive holds whole
    // sets only.
    for (size_t m = 0; tensors && m < tensors->size(); ++m) {
        checked_dtype(*tensors->at(m));
    }
    const size_t n = m_nsets++;
    Configuration head;
    head["ident"] = ts.ident();
    head["metadata"] = ts.metadata();
    head["ntensors"] = static_cast<Json::UInt64>(tensors ? tensors->size() : 0);
    add(set_name(n) + "_metadata.json", json_bytes(head));
    if (!tensors) {
        return;
    }
    for (size_t m = 0; m < tensors->size(); ++m) {
        const auto& t = *tensors->at(m);
        const std::string base = set_name(n) + "_tensor_" + std::to_string(m);
        add(base + "_metadata.json", json_bytes(t.metadata()));
        add(base + ".npy", npy_bytes(t));
    }
}

// What follows the directory when it starts at `offset`: the end record,
// after zip64's records when the counts or offsets outgrow the classic fields.
std::string Aux::TensorFileWriter::trailer(std::uint64_t offset) const
{
    const std::uint64_t size = m_directory.size();
    const bool zip64 = m_count >= 0xFFFF || offset >= u32max || size >= u32max;
    std::string t;
    if (zip64) {
        put<std::uint32_t>(t, 0x06064b50);
        put<std::uint64_t>(t, 44);
        put<std::uint16_t>(t, 45);
        put<std::uint16_t>(t, 45);
        put<std::uint32_t>(t, 0);
        put<std::uint32_t>(t, 0);
        put<std::uint64_t>(t, m_count);
        put<std::uint64_t>(t, m_count);
        put<std::uint64_t>(t, size);
        put<std::uint64_t>(t, offset);
        put<std::uint32_t>(t, 0x07064b50);
        put<std::uint32_t>(t, 0);
        put<std::uint64_t>(t, offset + size);
        put<std::uint32_t>(t, 1);
    }
    put<std::uint32_t>(t, 0x06054b50);
    put<std::uint16_t>(t, 0);
    put<std::uint16_t>(t, 0);
    put<std::uint16_t>(t, static_cast<std::uint16_t>(zip64 ? 0xFFFF : m_count));
    put<std::uint16_t>(t, static_cast<std::uint16_t>(zip64 ? 0xFFFF : m_count));
    put<std::uint32_t>(t, zip64 ? u32max : static_cast<std::uint32_t>(size));
    put<std::uint32_t>(t, zip64 ? u32max : static_cast<std::uint32_t>(offset));
    put<std::uint16_t>(t, 0);
    return t;
}

// A zip reader finds the directory through the end record, which must close
// the file, and finds each member through the directory, so the members
// need not reach the directory. The directory is therefore written with
// room before it: while the members that later writes add fit there, a
// close writes only the new directory records and the end record, instead
// of the whole directory, whose size grows with the archive. When they no
// longer fit, the directory moves past them, with room of the archive's size,
// so that it moves a number of times that grows only with the logarithm of
// the archive's size. The room is a hole of the file, taking no disk space;
// it always leaves space for the whole directory to follow the members, so
// that the writer, when it is done, can take the room out without writing
// over the directory in place.
void Aux::TensorFileWriter::close()
{
    if (m_closed || !m_out.is_open()) {
        return;
    }
    if (m_directory_written == 0 || size() > m_directory_offset) {
        m_directory_offset = size() + std::max<std::uint64_t>(m_end, 64 * 1024);
        m_directory_written = 0;
    }
    put_at(m_directory_offset + m_directory_written,
           m_directory.substr(m_directory_written) + trailer(m_directory_offset));
    m_directory_written = m_directory.size();
    m_out.flush();
    if (!m_out) {
        raise<IOError>("cannot write to tensor file \"%s\"", m_filename);
    }
    m_closed = true;
}

std::uint64_t Aux::TensorFileWriter::size() const
{
    return m_end + m_directory.size() + trailer(m_end).size();
}

// The last close puts the directory right after the last member and cuts
// the file there, as if it had been written once, at the end. Where members
// written since the last close leave too little room for the directory, it
// stays in place, whole, with the room kept: writing over it would leave no
// whole archive until the cut.
void Aux::TensorFileWriter::finish()
{
    if (!m_out.is_open()) {
        return;
    }
    const std::string tail = m_directory + trailer(m_end);
    const bool in_place = m_directory_written > 0 && m_end <= m_directory_offset;
    if (in_place && m_directory_offset - m_end < tail.size()) {
        close();
        return;
    }
    put_at(m_end, tail);
    m_out.close();
    std::filesystem::resize_file(m_filename, m_end + tail.size());
}

namespace {

    // Bounds-checked little-endian reads of a file held in memory.
    struct Reader {
        const std::string& data;
        const std::string& filename;

        void need(std::uint64_t pos, std::uint64_t len) const
        {
            if (pos > data.size() || len > data.size() - pos) {
                raise<IOError>("tensor file \"%s\" is truncated or not a tensor file", filename);
            }
        }
        template <typename T>
        T get(std::uint64_t pos) const
        {
            need(pos, sizeof(T));
            std::uint64_t v = 0;
            for (size_t i = 0; i < sizeof(T); ++i) {
                v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[pos + i]))
                     << (8 * i);
            }
            return static_cast<T>(v);
        }
        std::string bytes(std::uint64_t pos, std::uint64_t len) const
        {
            need(pos, len);
            return data.substr(pos, len);
        }
    };

    // Name to contents of every stored member.
    std::map<std::string, std::string> read_members(const std::string& data,
                                                    const std::string& filename)
    {
        const Reader r{data, filename};
        if (data.size() < 22) {
            raise<IOError>("tensor file \"%s\" is not a zip archive", filename);
        }
        // Neither writer leaves a comment, so the end record closes the file.
        const std::uint64_t eocd = data.size() - 22;
        if (r.get<std::uint32_t>(eocd) != 0x06054b50) {
            raise<IOError>("tensor file \"%s\" has no zip directory at its end", filename);
        }
        std::uint64_t count = r.get<std::uint16_t>(eocd + 10);
        std::uint64_t cd_offset = r.get<std::uint32_t>(eocd + 16);
        if (count == 0xFFFF || cd_offset == u32max) {
            if (eocd < 20 || r.get<std::uint32_t>(eocd - 20) != 0x07064b50) {
                raise<IOError>("tensor file \"%s\" lacks its zip64 locator", filename);
            }
            const std::uint64_t z64 = r.get<std::uint64_t>(eocd - 12);
            if (r.get<std::uint32_t>(z64) != 0x06064b50) {
                raise<IOError>("tensor file \"%s\" lacks its zip64 directory end", filename);
            }
            count = r.get<std::uint64_t>(z64 + 32);
            cd_offset = r.get<std::uint64_t>(z64 + 48);
        }
        std::map<std::string, std::string> out;
        std::uint64_t pos = cd_offset;
        for (std::uint64_t k = 0; k < count; ++k) {
            if (r.get<std::uint32_t>(pos) != 0x02014b50) {
                raise<IOError>("tensor file \"%s\": bad directory entry %d", filename, k);
            }
            const auto method = r.get<std::uint16_t>(pos + 10);
            const auto crc = r.get<std::uint32_t>(pos + 16);
            const std::uint64_t size = r.get<std::uint32_t>(pos + 20);
            const auto nlen = r.get<std::uint16_t>(pos + 28);
            const auto xlen = r.get<std::uint16_t>(pos + 30);
            const auto clen = r.get<std::uint16_t>(pos + 32);
            std::uint64_t offset = r.get<std::uint32_t>(pos + 42);
            const std::string name = r.bytes(pos + 46, nlen);
            if (offset == u32max) {
                offset = r.get<std::uint64_t>(pos + 46 + nlen + 4);
            }
            if (method != 0 || size >= u32max) {
                raise<IOError>("tensor file \"%s\": member %s is compressed or too large", filename,
                               name);
            }
            if (r.get<std::uint32_t>(offset) != 0x04034b50) {
                raise<IOError>("tensor file \"%s\": member %s has no header", filename, name);
            }
            const std::uint64_t start =
                offset + 30 + r.get<std::uint16_t>(offset + 26) + r.get<std::uint16_t>(offset + 28);
            std::string bytes = r.bytes(start, size);
            if (crc32(bytes) != crc) {
                raise<IOError>("tensor file \"%s\": member %s is corrupt", filename, name);
            }
            out[name] = std::move(bytes);
            pos += 46 + nlen + xlen + clen;
        }
        return out;
    }

    // Only the headers our writer makes: 1-D or n-D, little-endian, C order.
    ITensor::pointer parse_npy(const std::string& bytes, Configuration md, const std::string& what)
    {
        if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) {
            raise<IOError>("%s is not an npy array", what);
        }
        const size_t hlen = static_cast<unsigned char>(bytes[8]) |
                            (static_cast<size_t>(static_cast<unsigned char>(bytes[9])) << 8);
        if (bytes.size() < 10 + hlen) {
            raise<IOError>("%s has a truncated npy header", what);
        }
        const std::string header = bytes.substr(10, hlen);
        const size_t d = header.find("'descr': '");
        const size_t s = header.find("'shape': (");
        if (d == std::string::npos || s == std::string::npos ||
            header.find("'fortran_order': False") == std::string::npos) {
            raise<IOError>("%s has an npy header this reader does not know", what);
        }
        const size_t dend = header.find('\'', d + 10);
        const std::string descr =
            header.substr(d + 10, dend == std::string::npos ? 0 : dend - d - 10);
        if (descr.size() < 2 || (descr[0] != '<' && descr[0] != '|')) {
            raise<IOError>("%s has element type \"%s\"", what, descr);
        }
        ITensor::shape_t shape;
        const size_t send = header.find(')', s);
        std::string dims = header.substr(s + 10, send == std::string::npos ? 0 : send - s - 10);
        std::istringstream ds(dims);
        std::string tok;
        while (std::getline(ds, tok, ',')) {
            if (tok.find_first_not_of(' ') == std::string::npos) {
                continue;
            }
            try {
                shape.push_back(std::stoull(tok));
            }
            catch (const std::exception&) {
                raise<IOError>("%s has shape \"%s\"", what, dims);
            }
        }
        const std::string body = bytes.substr(10 + hlen);
        try {
            return Aux::TensorDM::make_tensor(descr.substr(1), shape,
                                              reinterpret_cast<const std::byte*>(body.data()),
                                              body.size(), std::move(md));
        }
        catch (const ValueError& err) {
            raise<IOError>("%s: %s", what, errmsg_of(err));
        }
    }

}  // namespace

ITensorSet::vector Aux::read_tensor_file(const std::string& filename)
{
    std::ifstream in(filename, std::ios::binary);
    if (!in) {
        raise<IOError>("cannot read tensor file \"%s\"", filename);
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto members = read_members(data, filename);
    auto member = [&](const std::string& name) -> const std::string& {
        auto it = members.find(name);
        if (it == members.end()) {
            raise<IOError>("tensor file \"%s\" lacks %s", filename, name);
        }
        return it->second;
    };

    ITensorSet::vector out;
    for (size_t n = 0; members.count(set_name(n) + "_metadata.json"); ++n) {
        const std::string hname = set_name(n) + "_metadata.json";
        const auto head = parse_json(member(hname), filename + ": " + hname);
        const auto ntensors = head["ntensors"].asUInt64();
        if (ntensors > members.size()) {
            raise<IOError>("tensor file \"%s\": %s counts %d tensors", filename, hname, ntensors);
        }
        ITensor::vector tensors;
        for (size_t m = 0; m < ntensors; ++m) {
            const std::string base = set_name(n) + "_tensor_" + std::to_string(m);
            auto md = parse_json(member(base + "_metadata.json"), filename + ": " + base);
            tensors.push_back(parse_npy(member(base + ".npy"), md, filename + ": " + base));
        }
        out.push_back(std::make_shared<Aux::SimpleTensorSet>(
            head["ident"].asInt(), head["metadata"],
            std::make_shared<const ITensor::vector>(std::move(tensors))));
    }
    return out;
}
