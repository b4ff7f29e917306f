/*
 * Keeps browser JavaScript as string constants, in raw literals whose `~` delimiter lets quotes
 * and parentheses stand unescaped. The components take their start values from `window` globals
 * when their factory runs, so the page or fragment has to set those before Alpine evaluates the
 * x-data. In the map component a click, the browser's geolocation and the `update-coordinates`
 * event all end in `setPoint`, which stores the coordinates, moves the single marker and hides the
 * search results. Geolocation is asked only when no coordinates were given, and `destroy` takes
 * the window listener off again so that a removed fragment leaves none behind.
 */
#pragma once
// The Alpine components of the wizard's steps 1 to 3. hobbySearch comes with the full page,
// before Alpine starts; titleDesc and mapComponent arrive with fragments after it started, so
// they are global functions that x-data calls.

#include <string_view>

namespace zv::add_offer::scripts {

// The listener has to be in place before Alpine fires `alpine:init`, or the component is never
// registered. A custom name made only of blanks does not open the custom entry mode, because the
// flag tests the trimmed text. Lengths are checked after trimming too: " a " counts as 1 and is
// not a valid search term, "ab" is. `cancelOwnHobby` goes back to an empty search, dropping the
// chosen hobby id as well, and empties the error container if the page has one.
inline constexpr std::string_view kHobbySearch = R"~(document.addEventListener('alpine:init', () => {
  Alpine.data('hobbySearch', () => ({
    selectedHobbyId: window.selected_hobby_id,
    ownHobby: window.selected_custom_hobby_name || '',
    searchTerm: '',
    isEnteringCustomHobby: (window.selected_custom_hobby_name || '').trim() !== '',
    isValidSearchTerm() { return this.searchTerm.trim().length >= 2; },
    isOwnHobbyValid() { return this.ownHobby.trim().length >= window.min_hobby_length; },
    cancelOwnHobby() {
      this.isEnteringCustomHobby = false;
      this.ownHobby = '';
      this.searchTerm = '';
      this.selectedHobbyId = null;
      const errors = document.getElementById('errors-container');
      if (errors) errors.innerHTML = '';
    },
  }));
});)~";

// Each call returns a fresh object, so a fragment that is loaded again starts from the
// `initialTitle` and `initialDescription` set at that time, or from empty text. The minimum
// lengths are read from `window` at every check, not copied. They apply to the trimmed text: with
// a minimum of 3, "  ab " has length 2 and fails. JavaScript counts UTF-16 units here, so an emoji
// outside the basic plane counts as 2. No method of the object changes the touched and shake
// flags; they only get their start value here.
inline constexpr std::string_view kTitleDesc = R"~(window.titleDesc = function () {
  return {
    title: window.initialTitle || '',
    description: window.initialDescription || '',
    titleTouched: false,
    descriptionTouched: false,
    titleShakeInput: false,
    descriptionShakeInput: false,
    isTitleValid() { return this.title.trim().length >= window.minTitleLength; },
    isDescriptionValid() { return this.description.trim().length >= window.minDescriptionLength; },
    isValid() { return this.isTitleValid() && this.isDescriptionValid(); },
  };
};)~";

// The map and the marker live outside Alpine's reactive state: Leaflet objects do not survive
// being wrapped in proxies. The tile URL is set just before this script.
inline constexpr std::string_view kMapComponent = R"~(window.updateCoordinatesEvent = function (latitude, longitude) {
  window.dispatchEvent(new CustomEvent('update-coordinates', { detail: { latitude: String(latitude), longitude: String(longitude) } }));
};
window.mapComponent = function () {
  let map = null;
  let markers = null;
  let onUpdate = null;
  return {
    latitude: window.initialLatitude || '',
    longitude: window.initialLongitude || '',
    coordinatesExist: window.initialCoordinatesExist === true,
    searchQuery: '',
    isLocationEmpty: true,
    isLocationTouched: false,
    shakeLocationInput: false,
    searchResultDisplay: false,
    toggledSearchResultDisplay: false,
    emptySearchReturned: false,
    clickedId: null,
    init() {
      onUpdate = (event) => this.setPoint(event.detail.latitude, event.detail.longitude);
      window.addEventListener('update-coordinates', onUpdate);
      this.$nextTick(() => this.initMap());
    },
    destroy() {
      if (onUpdate) window.removeEventListener('update-coordinates', onUpdate);
      if (map) map.remove();
      map = null;
    },
    initMap() {
      if (typeof L === 'undefined') { console.error('Leaflet is not loaded'); return; }
      const lat = parseFloat(this.latitude) || 0;
      const lon = parseFloat(this.longitude) || 0;
      map = L.map(this.$refs.mapContainer).setView([lat, lon], this.coordinatesExist ? 13 : 2);
      if (window.mapTileUrl) {
        L.tileLayer(window.mapTileUrl, { maxZoom: 19, attribution: '\u00a9 OpenStreetMap contributors' }).addTo(map);
      }
      markers = L.layerGroup().addTo(map);
      map.on('click', (event) => {
        const point = event.latlng.wrap();
        this.setPoint(String(point.lat), String(point.lng));
      });
      if (this.coordinatesExist) {
        this.placeMarker(lat, lon);
      } else if (navigator.geolocation) {
        navigator.geolocation.getCurrentPosition(
          (position) => this.setPoint(String(position.coords.latitude), String(position.coords.longitude)),
          () => {});
      }
    },
    placeMarker(lat, lon) {
      if (!map) return;
      markers.clearLayers();
      L.marker([lat, lon]).addTo(markers);
      map.setView([lat, lon], 13);
    },
    setPoint(latitude, longitude) {
      this.latitude = latitude;
      this.longitude = longitude;
      this.coordinatesExist = true;
      this.placeMarker(parseFloat(latitude), parseFloat(longitude));
      this.searchResultDisplay = false;
    },
    get currentCoordinates() {
      return this.coordinatesExist ? this.latitude + ',' + this.longitude : '';
    },
    hasCoordinates() {
      return this.coordinatesExist && this.latitude !== '0.0' && this.longitude !== '0.0';
    },
    isValid() { return this.hasCoordinates(); },
    resetResults() {
      this.isLocationEmpty = this.searchQuery.trim() === '';
      this.searchResultDisplay = false;
      this.emptySearchReturned = false;
      this.clickedId = null;
    },
    submitSearch() {
      this.isLocationTouched = true;
      if (this.searchQuery.trim() === '') {
        this.shakeLocationInput = true;
        setTimeout(() => { this.shakeLocationInput = false; }, 600);
        return;
      }
      htmx.trigger(this.$refs.geoInput, 'geo-search-submitted');
    },
    onResults() {
      const list = document.getElementById('coordinatesList');
      const rows = list ? list.querySelectorAll('[x-data]').length : 0;
      this.searchResultDisplay = true;
      this.emptySearchReturned = rows === 0;
      this.clickedId = null;
      this.toggledSearchResultDisplay = rows > 0;
    },
  };
};)~";

}  // namespace zv::add_offer::scripts
