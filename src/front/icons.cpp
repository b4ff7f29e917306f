/*
 * Writes an icon as one inline svg element into an html::Writer. write_icon joins the size
 * attributes from size_markup, the fixed drawing attributes and the inner shapes chosen by the
 * enum. The markup goes out through raw, so it is made of constants alone and takes in no text
 * from a request.
 */
#include "src/front/icons.hpp"

namespace zv::front {
namespace {

// The coordinates belong to the 24 by 24 viewBox that write_icon sets, whatever the pixel size. A
// new Icon needs a case here; without one the function returns empty markup and the svg is drawn
// blank.
html::Markup shapes(Icon icon) {
  switch (icon) {
    case Icon::Search: return R"(<path d="m21 21-4.34-4.34"></path><circle cx="11" cy="11" r="8"></circle>)";
    case Icon::CirclePlus:
      // The circle is centred at 12,12, and each stroke of the plus runs from 8 to 16, so it is 8
      // units long.
      return R"(<circle cx="12" cy="12" r="10"></circle><path d="M8 12h8"></path><path d="M12 8v8"></path>)";
    case Icon::MessageCircle:
      return R"(<path d="M2.992 16.342a2 2 0 0 1 .094 1.167l-1.065 3.29a1 1 0 0 0 1.236 1.168l3.413-.998a2 2 0 0 1 1.099.092 10 10 0 1 0-4.777-4.719"></path>)";
    case Icon::User: return R"(<path d="M19 21v-2a4 4 0 0 0-4-4H9a4 4 0 0 0-4 4v2"></path><circle cx="12" cy="7" r="4"></circle>)";
    case Icon::LogIn:
      return R"(<path d="m10 17 5-5-5-5"></path><path d="M15 12H3"></path><path d="M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4"></path>)";
    case Icon::Globe:
      return R"(<circle cx="12" cy="12" r="10"></circle><path d="M12 2a14.5 14.5 0 0 0 0 20 14.5 14.5 0 0 0 0-20"></path><path d="M2 12h20"></path>)";
    case Icon::ChevronDown: return R"(<path d="m6 9 6 6 6-6"></path>)";
    case Icon::Bell:
      return R"(<path d="M10.268 21a2 2 0 0 0 3.464 0"></path><path d="M3.262 15.326A1 1 0 0 0 4 17h16a1 1 0 0 0 .74-1.673C19.41 13.956 18 12.499 18 8A6 6 0 0 0 6 8c0 4.499-1.411 5.956-2.738 7.326"></path>)";
    case Icon::Settings:
      return R"(<path d="M9.671 4.136a2.34 2.34 0 0 1 4.659 0 2.34 2.34 0 0 0 3.319 1.915 2.34 2.34 0 0 1 2.33 4.033 2.34 2.34 0 0 0 0 3.831 2.34 2.34 0 0 1-2.33 4.033 2.34 2.34 0 0 0-3.319 1.915 2.34 2.34 0 0 1-4.659 0 2.34 2.34 0 0 0-3.32-1.915 2.34 2.34 0 0 1-2.33-4.033 2.34 2.34 0 0 0 0-3.831A2.34 2.34 0 0 1 6.35 6.051a2.34 2.34 0 0 0 3.319-1.915"></path><circle cx="12" cy="12" r="3"></circle>)";
    case Icon::LogOut:
      return R"(<path d="m16 17 5-5-5-5"></path><path d="M21 12H9"></path><path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4"></path>)";
    // The arc runs clockwise from 21,12 to about 14.8,3.4 and leaves a gap at the upper right,
    // which makes the turning in loading_spinner visible.
    case Icon::LoaderCircle: return R"(<path d="M21 12a9 9 0 1 1-6.219-8.56"></path>)";
    case Icon::Loader:
      return R"(<path d="M12 2v4"></path><path d="m16.2 7.8 2.9-2.9"></path><path d="M18 12h4"></path><path d="m16.2 16.2 2.9 2.9"></path><path d="M12 18v4"></path><path d="m4.9 19.1 2.9-2.9"></path><path d="M2 12h4"></path><path d="m4.9 4.9 2.9 2.9"></path>)";
    case Icon::PenLine:
      return R"(<path d="M13 21h8"></path><path d="M21.174 6.812a1 1 0 0 0-3.986-3.987L3.842 16.174a2 2 0 0 0-.5.83l-1.321 4.352a.5.5 0 0 0 .623.622l4.353-1.32a2 2 0 0 0 .83-.497z"></path>)";
    case Icon::Layers:
      return R"(<path d="M12.83 2.18a2 2 0 0 0-1.66 0L2.6 6.08a1 1 0 0 0 0 1.83l8.58 3.91a2 2 0 0 0 1.66 0l8.58-3.9a1 1 0 0 0 0-1.83z"></path><path d="M2 12a1 1 0 0 0 .58.91l8.6 3.91a2 2 0 0 0 1.65 0l8.58-3.9A1 1 0 0 0 22 12"></path><path d="M2 17a1 1 0 0 0 .58.91l8.6 3.91a2 2 0 0 0 1.65 0l8.58-3.9A1 1 0 0 0 22 17"></path>)";
    case Icon::MapPin:
      return R"(<path d="M20 10c0 4.993-5.539 10.193-7.399 11.799a1 1 0 0 1-1.202 0C9.539 20.193 4 14.993 4 10a8 8 0 0 1 16 0"></path><circle cx="12" cy="10" r="3"></circle>)";
    case Icon::Upload:
      return R"(<path d="M12 3v12"></path><path d="m17 8-5-5-5 5"></path><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"></path>)";
  }
  return "";
}

html::Markup size_markup(int size) {
  switch (size) {
    case 12: return R"(width="12" height="12")";
    case 14: return R"(width="14" height="14")";
    case 16: return R"(width="16" height="16")";
    case 20: return R"(width="20" height="20")";
    // 24 and every size not listed above land here, so 18 is drawn at 24 pixels.
    default: return R"(width="24" height="24")";
  }
}

}  // namespace

void write_icon(html::Writer& w, Icon icon, int size) {
  // The trailing space keeps the tag name apart from the width attribute.
  w.raw("<svg ");
  w.raw(size_markup(size));
  // currentColor makes the strokes take the text colour of the element around the icon. The stroke
  // width is in viewBox units and scales along: 2 units at size 12 come out 1 pixel wide.
  w.raw(R"( viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" class="lucide">)");
  w.raw(shapes(icon));
  w.raw("</svg>");
}

}  // namespace zv::front
