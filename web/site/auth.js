// Sign-in bindings of the front end's pages (window.zvAuth, used by /pkg/hobby.js): wait for the
// sign-in script, tell whether someone is signed in, sign out.
(function () {
  'use strict';
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function ready() {
    // The sign-in script loads async; give it ten seconds.
    for (let i = 0; i < 200 && !window.Clerk; i++) await sleep(50);
    if (!window.Clerk) throw new Error('sign-in script did not load');
    if (!window.Clerk.loaded) await window.Clerk.load({ localization: window.CLERK_L10N });
  }

  window.zvAuth = {
    ready,
    isSignedIn: () => Boolean(window.Clerk && window.Clerk.user),
    pending: async () => {},
    // With a callback the service does not navigate to its after-sign-out address: the page
    // stays and its user area turns into the login button.
    signOut: async () => {
      if (window.Clerk) await window.Clerk.signOut(() => {});
    },
  };

  // The sign-in page's container.
  document.addEventListener('DOMContentLoaded', async () => {
    const place = document.getElementById('place');
    if (!place) return;
    try {
      await ready();
      window.Clerk.mountSignIn(place);
    } catch (e) {
      console.warn('sign-in widget unavailable', e);
    }
  });
})();
