// Local stand-in for the hosted sign-in script, for the local run and the tests: only the calls
// the pages make. Someone is signed in while a "__session" cookie is present (the server checks
// its signature); signing out removes the cookie.
(function () {
  'use strict';
  const hasSession = () => document.cookie.split(';').some((c) => c.trim().startsWith('__session='));
  window.Clerk = {
    loaded: false,
    user: null,
    async load() {
      this.user = hasSession() ? { id: 'local' } : null;
      this.loaded = true;
    },
    // Like the hosted service: the callback runs instead of the navigation to "/".
    async signOut(callback) {
      document.cookie = '__session=; Max-Age=0; Path=/';
      this.user = null;
      if (typeof callback === 'function') await callback();
      else window.location.assign('/');
    },
    mountSignIn(element) {
      element.textContent = '';
    },
  };
})();
