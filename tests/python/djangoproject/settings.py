import os

SECRET_KEY = "test-only"
DEBUG = False
ALLOWED_HOSTS = ["127.0.0.1", "localhost", "testserver"]
ROOT_URLCONF = "djangoproject.urls"
INSTALLED_APPS = ["djangoproject.notes"]
MIDDLEWARE = ["vexa.django.VexaMiddleware"]
DATABASES = {
    "default": {"ENGINE": "django.db.backends.sqlite3", "NAME": os.environ.get("NOTES_DB", ":memory:")},
}
USE_TZ = True
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
VEXA = {}
