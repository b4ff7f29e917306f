#pragma once
// The Lucide icons the views draw, as inline SVG at a size in pixels (12, 14, 16, 20 or 24).

#include "lib/html/writer.hpp"

namespace zv::front {

enum class Icon {
  Search,
  CirclePlus,
  MessageCircle,
  User,
  LogIn,
  Globe,
  ChevronDown,
  Bell,
  Settings,
  LogOut,
  LoaderCircle,
  Loader,
  PenLine,
  Layers,
  MapPin,
  Upload,
};

void write_icon(html::Writer& w, Icon icon, int size);

}  // namespace zv::front
