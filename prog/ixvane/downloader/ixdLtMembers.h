#pragma once
// Private to the downloader's ixdLt*.cpp files: reaching engine members that the engine exports no
// reader of. A tag names the member's type; an explicit instantiation, where access checks do not
// apply, gives the member's pointer:
//   struct QueueTag { using type = std::uint16_t lt::peer_connection::*; friend type member(QueueTag); };
//   template struct IxdLtMember<QueueTag, &lt::peer_connection::m_max_out_request_queue>;
// A tag whose type cannot be named (a private type of the engine) declares "friend auto member(Tag);"
// and is instantiated with IxdLtAnyMember.
// In the unnamed namespace, as the tags are: the friend a template defines belongs to its namespace.
namespace
{
template <class Tag, typename Tag::type M>
struct IxdLtMember
{
  friend typename Tag::type member(Tag) { return M; }
};

template <class Tag, auto M>
struct IxdLtAnyMember
{
  friend auto member(Tag) { return M; }
};
} // namespace
