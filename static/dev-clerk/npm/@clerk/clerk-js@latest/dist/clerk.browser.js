// Local stand-in for the hosted sign-in library: nobody is ever signed in. Used by the local
// run only (page_assets_config.clerk_frontend_url in config/app.yml); deployments load the
// real library from the sign-in service.
window.Clerk = {
  loaded: false,
  user: null,
  async load() {
    this.loaded = true;
  },
  async signOut() {},
  mountSignIn(element) {
    element.textContent = 'Sign-in is not available in the local run.';
  },
};
