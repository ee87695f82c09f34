# The desktop shell's build-time configuration. There is no settings file at run time.
set(VELMORA_PRODUCT_NAME "Velmora Device")
set(VELMORA_VERSION "0.1.11")
set(VELMORA_BUNDLE_ID "ai.ostrevalde.velmora.device")
set(VELMORA_WINDOW_TITLE "Velmora")
set(VELMORA_WINDOW_WIDTH 420)
set(VELMORA_WINDOW_HEIGHT 320)

# Hosts of the maker's services. Only the fixed path ends are part of the contract.
set(VELMORA_UPDATE_ENDPOINT "https://releases.velmora.example/velmora-releases/velmora/device/metadata.json"
    CACHE STRING "Release manifest URL (HTTPS; path ends in /velmora/device/metadata.json)")
set(VELMORA_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEQzMkIxMUU0MkM2RkZBRApSV1N0LzhaQ0hyRXlqU3oydHo0N0JKeEtQTVdaVUNWZkcwVXdzczYydGJSUUZHQUZJM014dzBqRwo=" CACHE STRING "Base64 of the minisign public-key file that signs releases")
set(VELMORA_INSTALL_SCRIPT_HOST "https://get.velmora.example"
    CACHE STRING "Origin of the CLI install script (HTTPS); the path /velmora/cli/install.sh is fixed")
set(VELMORA_DEVICE_PAGE "https://velmora.example/device" CACHE STRING "The maker's device web page")

# The page's content security policy: what the page uses and nothing more. Its script and style
# sheet come from its own origin; it loads nothing else and connects nowhere (the bridge is a
# script message handler, not a request); it has no base element and no form.
set(VELMORA_CSP "default-src 'none'; script-src 'self'; style-src 'self'; base-uri 'none'; form-action 'none'")
