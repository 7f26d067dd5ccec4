#pragma once
// The skin's own behaviours: "ext_href" opens an element's link with the system, "carousel" shows one
// child of an element at a time and takes new content from the scripts. Main thread only.
#include "platform/sciter/sciterApi.h"

#include <string>

class ExtHref final : public sciter::event_handler, public sciter::behavior_factory
{
public:
  ExtHref();
  sciter::event_handler *create(HELEMENT) override { return this; }
  bool subscription(HELEMENT, unsigned &event_groups) override;
  bool handle_mouse(HELEMENT he, MOUSE_PARAMS &params) override;
  static ExtHref &instance();
};

class Carousel final : public sciter::event_handler, public sciter::behavior_factory
{
public:
  static constexpr uintptr_t TIMER_ID = 100;
  static constexpr unsigned PERIOD_MS = 15000;

  Carousel();
  sciter::event_handler *create(HELEMENT) override { return this; }
  void attached(HELEMENT he) override;
  bool subscription(HELEMENT, unsigned &event_groups) override;
  bool handle_timer(HELEMENT he, TIMER_PARAMS &params) override;
  // New content for the next tick; null changes nothing.
  void update(const char *html);
  static Carousel &instance();

  HELEMENT element = nullptr; // the carousel element attached last
  uint32_t index = 0;
  bool removalPending = false;
  std::string pending;
};

// Native: a non-empty text becomes the carousel's next content.
void updateCarousel(const char *html);
