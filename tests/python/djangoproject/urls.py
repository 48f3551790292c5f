from django.urls import path

from djangoproject import views

urlpatterns = [
    path("notes/", views.notes, name="notes"),
    path("notes/<int:pk>/", views.note_detail, name="note-detail"),
    path("boom/", views.boom, name="boom"),
    path("plain/", views.plain, name="plain"),
    path("notes/<int:pk>/text/", views.note_text, name="note-text"),
]
