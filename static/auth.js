// Sign-in state of the classic pages. The hosted sign-in library (window.Clerk, loaded
// async by the page head) decides who is signed in; the header's status container learns it
// through the "update-auth" event, which also makes htmx fetch the matching button.
(function () {
  const language = () => document.documentElement.lang || 'en';
  const statusContainer = () => document.getElementById('login-logout-button');

  function announce(isSignedIn) {
    const container = statusContainer();
    if (container) container.dispatchEvent(new CustomEvent('update-auth', { detail: { isSignedIn } }));
  }

  async function loadedClerk() {
    if (!window.Clerk) return null;
    if (!window.Clerk.loaded) await window.Clerk.load({ localization: window.CLERK_L10N });
    return window.Clerk;
  }

  // The server keeps its own user row; it learns of a sign-in from the token cookie.
  async function tellServer() {
    await fetch(`/${language()}/logged_in.html`, { method: 'PUT', credentials: 'same-origin' });
  }

  async function refresh() {
    let clerk = null;
    try {
      clerk = await loadedClerk();
    } catch (e) {
      console.warn('sign-in library did not load', e);
    }
    const signedIn = Boolean(clerk && clerk.user);
    if (signedIn) await tellServer();
    announce(signedIn);
  }

  function openSignIn() {
    window.open(`/${language()}/auth-clerk.html`, 'popup', 'width=480,height=720');
  }

  document.addEventListener('alpine:init', () => {
    window.Alpine.store('auth', { isSignedIn: false });
  });
  window.addEventListener('load', refresh);

  window.auth = function () {
    return {
      signIn() {
        openSignIn();
      },
    };
  };
  window.onClickSignIn = function () {
    openSignIn();
  };
  window.onClickSignOut = async function () {
    const clerk = await loadedClerk();
    if (clerk) await clerk.signOut();
    announce(false);
  };
  // Called by the sign-in popup once someone has signed in there.
  window.popupDone = function () {
    refresh();
  };
})();
