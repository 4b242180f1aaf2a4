/*
 * Finds the first configured rule that matches a name or an address, as its position in the rule
 * list, with INT_MAX for no match. The Router constructor spreads the rules over address sets, a
 * suffix map and a keyword list, all sharing that one numbering, so results from different
 * matchers compare with std::min. A result passed on as limit keeps the next matcher from trying
 * rules that could no longer win. Names are compared byte for byte, so they have to be normalized
 * first.
 */
#include "router.h"

#include <algorithm>

namespace fenwor {

template <typename T> void RangeSet<T>::build()
{
    std::sort(m_pending.begin(), m_pending.end(),
              [](const Range &a, const Range &b) { return a.first < b.first; });
    m_first.clear();
    m_last.clear();
    // With 1-5, 3-9, 10-12 and 20-20 pending, the first three become 1-12 and 20-20 stays apart.
    // Only the last merged range needs a look, because the input is sorted by its start.
    for (const auto &r : m_pending) {
        // Merge overlapping and adjacent ranges (careful with the top of the space).
        if (!m_last.empty() && (r.first <= m_last.back() || r.first - 1 == m_last.back())) {
            m_last.back() = std::max(m_last.back(), r.last);
            continue;
        }
        m_first.push_back(r.first);
        m_last.push_back(r.last);
    }
    m_pending.clear();
    m_pending.shrink_to_fit();
    m_first.shrink_to_fit();
    m_last.shrink_to_fit();
}

template <typename T> bool RangeSet<T>::contains(T v) const
{
    // Last range whose first <= v. The halving has no data-dependent branch: addresses
    // spread over the list would otherwise mispredict at almost every step.
    size_t n = m_first.size();
    if (n == 0 || v < m_first[0])
        return false;
    const T *base = m_first.data();
    // Keeps base[0] <= v, which the check above established. For starts 10, 20, 30 and v = 25,
    // base moves to 20, then stays since 30 is too large. The ranges are disjoint, so only the end
    // of that one is left to test.
    while (n > 1) {
        const size_t half = n / 2;
        base = base[half] <= v ? base + half : base;
        n -= half;
    }
    return v <= m_last[static_cast<size_t>(base - m_first.data())];
}

// The template bodies live here, so another element type needs its own line or it will not link.
template class RangeSet<uint32_t>;
template class RangeSet<unsigned __int128>;

Ipv4Set makeIpv4Set(const std::vector<CidrV4> &blocks)
{
    Ipv4Set s;
    for (const auto &b : blocks) {
        // A /24 gives a span of 255, a /32 gives 0. Prefix 0 is apart because shifting by the full
        // width is undefined. The range starts at b.addr unmasked, so its host bits must be zero
        // to cover the whole block.
        const uint32_t span = b.prefix == 0 ? ~uint32_t(0) : (uint32_t(1) << (32 - b.prefix)) - 1;
        s.add(b.addr, b.addr | span);
    }
    s.build();
    return s;
}

Ipv6Set makeIpv6Set(const std::vector<CidrV6> &blocks)
{
    Ipv6Set s;
    for (const auto &b : blocks) {
        using U = unsigned __int128;
        const U span = b.prefix == 0 ? ~U(0) : (U(1) << (128 - b.prefix)) - 1;
        s.add(b.addr, b.addr | span);
    }
    s.build();
    return s;
}

void SuffixMatcher::add(std::string_view suffix, int rule)
{
    if (suffix.empty())
        return;
    m_map.try_emplace(std::string(suffix), rule); // the first rule naming it wins
}

int SuffixMatcher::match(std::string_view name) const
{
    int best = INT_MAX;
    if (m_map.empty())
        return best;
    // For "a.example.com" this looks up the whole name, "example.com" and "com". It goes on after
    // a hit, since a shorter suffix may belong to an earlier rule.
    for (;;) {
        if (const auto it = m_map.find(name); it != m_map.end())
            best = std::min(best, it->second);
        const auto dot = name.find('.');
        if (dot == std::string_view::npos)
            return best;
        name.remove_prefix(dot + 1);
    }
}

void KeywordMatcher::add(std::string_view keyword, int rule)
{
    if (!keyword.empty())
        m_words.emplace_back(std::string(keyword), rule);
}

int KeywordMatcher::match(std::string_view name, int limit) const
{
    for (const auto &[word, rule] : m_words) {
        // Words are stored by rising rule index, so the first hit is the lowest and nothing after
        // this point can beat limit.
        if (rule >= limit)
            break;
        if (word.size() <= name.size() && name.find(word) != std::string_view::npos)
            return rule;
    }
    return INT_MAX;
}

Router::Router(const Config &cfg)
{
    int index = 0;
    for (const auto &r : cfg.rules) {
        m_targets.push_back(r.target);
        switch (r.type) {
        case RuleConfig::Type::IpCidr:
            m_ipRules.push_back({index, makeIpv4Set(r.v4), makeIpv6Set(r.v6)});
            m_firstIpRule = std::min(m_firstIpRule, index);
            break;
        case RuleConfig::Type::DomainSuffix:
            m_suffixes.add(r.value, index);
            break;
        case RuleConfig::Type::DomainKeyword:
            m_keywords.add(r.value, index);
            break;
        case RuleConfig::Type::Final:
            m_finalRule = std::min(m_finalRule, index);
            break;
        }
        ++index;
    }
}

int Router::matchName(std::string_view name) const
{
    const int suffix = m_suffixes.match(name);
    return std::min(suffix, m_keywords.match(name, suffix));
}

int Router::matchIpv4(uint32_t addr, int limit) const
{
    for (const auto &r : m_ipRules) {
        if (r.index >= limit)
            break;
        if (r.v4.contains(addr))
            return r.index;
    }
    return kNoMatch;
}

int Router::matchIpv6(unsigned __int128 addr, int limit) const
{
    // An IPv4-mapped address is the IPv4 address it carries.
    if ((addr >> 32) == 0xffff)
        return matchIpv4(static_cast<uint32_t>(addr), limit);
    for (const auto &r : m_ipRules) {
        if (r.index >= limit)
            break;
        if (r.v6.contains(addr))
            return r.index;
    }
    return kNoMatch;
}

std::string normalizeName(std::string_view name)
{
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    std::string out(name);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace fenwor
